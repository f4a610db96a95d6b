#pragma once
// The component model: every component may have an owner, and an owner
// destroys what it owns when it is destroyed itself.
//
// Ownership rule: a component with an owner is created with `new` and belongs
// to that owner from then on; the owner deletes it. Deleting an owned
// component earlier is allowed and takes it out of its owner's list. This is
// the one place in the program where raw new/delete stand for ownership,
// because the owner decides who destroys what.
//
// The owned list keeps creation order; callers that scan it (the mapping
// controller looks for its tagged mappers) get a snapshot. The list is
// guarded by a lock, because a server's connections are created on its
// listener thread and destroyed on peer threads.

#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

enum class Operation { Insert, Remove };

class Component {
 public:
  explicit Component(Component* owner);
  virtual ~Component();

  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  Component* Owner() const EXCLUDES(mutex_);
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  // A snapshot of the owned components, in the order they joined.
  std::vector<Component*> Components() const EXCLUDES(mutex_);
  int ComponentCount() const EXCLUDES(mutex_);

  // Takes `component` into this owner's list (it leaves its old owner).
  void InsertComponent(Component* component) EXCLUDES(mutex_);
  // Gives `component` up without destroying it: it has no owner afterwards.
  void RemoveComponent(Component* component) EXCLUDES(mutex_);

  // Asks to be told, through Notification(other, Operation::Remove), when
  // `other` is destroyed. The request is mutual, as an owner/owned pair is.
  void RequestRemovalNotice(Component* other) EXCLUDES(mutex_);
  void RemoveRemovalNotice(Component* other) EXCLUDES(mutex_);

 protected:
  // Told when an owned component joins or leaves, and when a component that
  // this one asked about is destroyed.
  virtual void Notification(Component* component, Operation operation);

 private:
  void Unlist(Component* component) EXCLUDES(mutex_);
  void DropNotice(Component* other) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  Component* owner_ GUARDED_BY(mutex_) = nullptr;
  std::vector<Component*> components_ GUARDED_BY(mutex_);
  std::vector<Component*> notices_ GUARDED_BY(mutex_);
  int tag_ = 0;
};

}  // namespace kestro
