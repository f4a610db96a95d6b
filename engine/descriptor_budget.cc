#include "engine/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace kestro {

namespace {

long SoftLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace

long OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

DescriptorBudget::DescriptorBudget() : DescriptorBudget(SoftLimit(), &OpenDescriptorCount) {}

DescriptorBudget::DescriptorBudget(long limit, long (*recount)())
    : limit_(limit),
      reserve_(std::max(kLeastReserve, limit / 4)),
      open_(recount()),
      recount_(recount) {
  if (open_ < 0) limit_ = -1;
}

bool DescriptorBudget::Take() {
  if (limit_ < 0) return true;
  if (open_ + kPerMapping + reserve_ > limit_ && !recounted_) {
    // The estimate may be off (a mapping on one address holds less,
    // connections may have ended): the real count decides, once.
    recounted_ = true;
    if (const long now = recount_(); now >= 0) open_ = now;
  }
  if (open_ + kPerMapping + reserve_ > limit_) return false;
  open_ += kPerMapping;
  return true;
}

std::string DescriptorBudget::Shortage() const {
  return std::to_string(open_) + " of the limit of " + std::to_string(limit_) +
         " descriptors are open, and " + std::to_string(reserve_) + " are kept for connections";
}

}  // namespace kestro
