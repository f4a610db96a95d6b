/*
 * Exercises ownership, removal notices and locking of Component. Most tests use Probe, which logs
 * its id on destruction and collects the components named in Remove notifications, so order and
 * number of events can be compared afterwards. The last test uses plain components on several
 * threads.
 */
#include "platform/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestro {
namespace {

// Records its own destruction and the notices it receives.
class Probe : public Component {
 public:
  Probe(Component* owner, std::vector<int>* destroyed, int id)
      : Component(owner), destroyed_(destroyed), id_(id) {}
  // Runs before the Component destructor, so an owner logs its id ahead of the components it owns.
  ~Probe() override {
    if (destroyed_ != nullptr) destroyed_->push_back(id_);
  }
  // May hold pointers to destroyed components, so the tests compare the addresses and do not
  // follow them.
  std::vector<Component*> removed;

 protected:
  void Notification(Component* component, Operation operation) override {
    if (operation == Operation::Remove) removed.push_back(component);
  }

 private:
  std::vector<int>* destroyed_;
  int id_;
};

TEST(Component, OwnerDestroysOwnedNewestFirst) {
  std::vector<int> destroyed;
  auto* owner = new Probe(nullptr, &destroyed, 0);
  new Probe(owner, &destroyed, 1);
  new Probe(owner, &destroyed, 2);
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete owner;
  // The owner's destructor body logs 0; its base destructor then deletes from the back of the
  // list, which gives 2 and then 1.
  EXPECT_EQ(destroyed, (std::vector<int>{0, 2, 1}));
}

TEST(Component, DeletingAnOwnedComponentTakesItOutOfTheListInOrder) {
  // The owner is a local, so a and c are deleted by its destructor when the test ends.
  Probe owner(nullptr, nullptr, 0);
  auto* a = new Probe(&owner, nullptr, 1);
  auto* b = new Probe(&owner, nullptr, 2);
  auto* c = new Probe(&owner, nullptr, 3);
  const auto gone = reinterpret_cast<std::uintptr_t>(b);  // compared only, never followed
  delete b;
  EXPECT_EQ(owner.Components(), (std::vector<Component*>{a, c}));
  ASSERT_EQ(owner.removed.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(owner.removed[0]), gone);
}

TEST(Component, RemoveComponentGivesUpOwnershipWithoutDestroying) {
  std::vector<int> destroyed;
  auto* owner = new Probe(nullptr, &destroyed, 0);
  auto* child = new Probe(owner, &destroyed, 1);
  owner->RemoveComponent(child);
  EXPECT_EQ(child->Owner(), nullptr);
  // The child is no longer in the list, so only 0 is logged and the test has to delete the child
  // itself.
  delete owner;
  EXPECT_EQ(destroyed, (std::vector<int>{0}));
  delete child;
}

TEST(Component, RemovalNoticeReachesTheOtherSideOnce) {
  Probe watcher(nullptr, nullptr, 0);
  auto* watched = new Probe(nullptr, nullptr, 1);
  watcher.RequestRemovalNotice(watched);
  // Both sides are already listed from the first request, so the repeat adds nothing and one
  // destruction gives one entry.
  watcher.RequestRemovalNotice(watched);
  const auto address = reinterpret_cast<std::uintptr_t>(watched);
  delete watched;
  ASSERT_EQ(watcher.removed.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(watcher.removed[0]), address);
}

TEST(Component, WatcherDestroyedFirstLeavesNoDanglingNotice) {
  auto* watcher = new Probe(nullptr, nullptr, 0);
  Probe watched(nullptr, nullptr, 1);
  watcher->RequestRemovalNotice(&watched);
  delete watcher;  // `watched` must not notify it later
  // The single entry comes from the watcher's own destruction, since the request works both ways.
  // That also took the watcher off the list of `watched`, which has nobody left to tell when it
  // goes.
  EXPECT_EQ(watched.removed.size(), 1u);
}

TEST(Component, TagStartsAtZero) {
  Probe p(nullptr, nullptr, 0);
  EXPECT_EQ(p.Tag(), 0);
  p.SetTag(5000);
  EXPECT_EQ(p.Tag(), 5000);
}

// Connections of a server are created on one thread and destroyed on others.
TEST(Component, OwnedListSurvivesConcurrentCreateAndDestroy) {
  // Declared before the threads and joined on before it goes out of scope, so it outlives every
  // component they create.
  Component owner(nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&owner] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread deletes only what it created. The snapshot is taken but its entries are not
        // followed, because another thread may already have deleted them.
        auto* c = new Component(&owner);
        (void)owner.Components();
        delete c;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 4 threads make 8000 create and delete pairs, and a removal lost on the way would leave the
  // count above zero.
  EXPECT_EQ(owner.ComponentCount(), 0);
}

}  // namespace
}  // namespace kestro
