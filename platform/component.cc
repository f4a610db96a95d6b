/*
 * Keeps owner links, owned lists and mutual removal notices in step with one another. Each of
 * these is changed under the lock of the component that holds it, and no two such locks are held
 * together, so two components can work on each other from either side without a lock order.
 * Notification is called with none of them held, which lets an override call back into these
 * methods.
 */
#include "platform/component.h"

#include <algorithm>

namespace kestro {

Component::Component(Component* owner) {
  // The owner's Notification runs in here, before the derived constructors, so it must not yet
  // treat the component as its derived type.
  if (owner != nullptr) owner->InsertComponent(this);
}

Component::~Component() {
  // First tell everyone who asked about this component, while its identity
  // is still valid for them to compare against.
  std::vector<Component*> notices;
  {
    MutexLock lock(mutex_);
    notices.swap(notices_);
  }
  for (Component* other : notices) {
    other->DropNotice(this);
    other->Notification(this, Operation::Remove);
  }

  // Then destroy what this component owns, newest first.
  for (;;) {
    // The lock is given up before the delete, because the child's destructor calls RemoveComponent
    // on this object, which takes the same lock in Unlist. The derived part of this object is
    // already gone, so those calls reach the base Notification and not an override.
    Component* last = nullptr;
    {
      MutexLock lock(mutex_);
      if (components_.empty()) break;
      last = components_.back();
    }
    delete last;  // its destructor takes it out of components_
  }

  // Last, leave the owner.
  Component* owner = Owner();
  if (owner != nullptr) owner->RemoveComponent(this);
}

Component* Component::Owner() const {
  MutexLock lock(mutex_);
  return owner_;
}

std::vector<Component*> Component::Components() const {
  MutexLock lock(mutex_);
  return components_;
}

int Component::ComponentCount() const {
  MutexLock lock(mutex_);
  return static_cast<int>(components_.size());
}

void Component::InsertComponent(Component* component) {
  Component* old = component->Owner();
  // A component already owned here is neither listed twice nor announced again.
  if (old == this) return;
  if (old != nullptr) old->RemoveComponent(component);
  {
    MutexLock lock(mutex_);
    components_.push_back(component);
  }
  {
    MutexLock lock(component->mutex_);
    component->owner_ = this;
  }
  Notification(component, Operation::Insert);
}

void Component::RemoveComponent(Component* component) {
  {
    MutexLock lock(component->mutex_);
    // A component that belongs to another owner, or to none, is left as it is and no notification
    // is sent.
    if (component->owner_ != this) return;
    component->owner_ = nullptr;
  }
  Unlist(component);
  Notification(component, Operation::Remove);
}

void Component::Unlist(Component* component) {
  MutexLock lock(mutex_);
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
}

void Component::RequestRemovalNotice(Component* other) {
  if (other == nullptr || other == this) return;
  {
    MutexLock lock(mutex_);
    if (std::find(notices_.begin(), notices_.end(), other) == notices_.end()) {
      notices_.push_back(other);
    }
  }
  MutexLock lock(other->mutex_);
  if (std::find(other->notices_.begin(), other->notices_.end(), this) == other->notices_.end()) {
    other->notices_.push_back(this);
  }
}

void Component::RemoveRemovalNotice(Component* other) {
  if (other == nullptr || other == this) return;
  DropNotice(other);
  other->DropNotice(this);
}

void Component::DropNotice(Component* other) {
  MutexLock lock(mutex_);
  notices_.erase(std::remove(notices_.begin(), notices_.end(), other), notices_.end());
}

void Component::Notification(Component* /*component*/, Operation /*operation*/) {}

}  // namespace kestro
