#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/InstanceLock.h"
#include "platform/ObjectName.h"
#include "platform/SharedMemory.h"
#include "platform/SystemError.h"
#include "tests/helpers/TestEnvironment.h"
#include "tests/platform/ChildProcess.h"

namespace tola {
namespace {

using test::ChildProcess;
using test::Pipe;
using test::PollUntil;
using test::SharedScratch;

constexpr size_t kSize = 4096;
constexpr uint32_t kMagic = 0x544F4C41;

struct Area {
  uint32_t magic;    // written by the initialiser
  uint32_t payload;  // written by the users
};

Area& AreaOf(const SharedMemory& memory) {
  return *static_cast<Area*>(memory.Data());
}

// Stamps a fresh area and counts, across processes, how often that happened.
SharedMemory::Initialiser Stamp(std::atomic<int>* runs) {
  return [runs](void* view, size_t) {
    static_cast<Area*>(view)->magic = kMagic;
    if (runs != nullptr) runs->fetch_add(1);
  };
}

// Size of the object behind a name, -1 when there is none.
off_t ObjectSize(const std::string& posixName) {
  struct stat status {};
  return stat(SharedObjectPath(posixName).c_str(), &status) == 0 ? status.st_size : -1;
}

void Remove(const std::string& posixName) {
  const std::string path = SharedObjectPath(posixName);
  unlink(path.c_str());
  RemoveEmptySharedObjectDirectory(path);
}

// An object made with plain system calls, as a process outside our classes would leave it.
int MakeByHand(const std::string& posixName, off_t size) {
  const int fd = open(PrepareSharedObjectPath(posixName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  return fd;
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test::UseFreshObjectPrefix();
    name_ = PosixObjectName("Global\\Area");
  }
  // A failed test must not leave its objects behind.
  void TearDown() override {
    std::istringstream names(test::ListSharedObjects(prefix_));
    for (std::string name; names >> name;) Remove("/" + name);
  }

  bool Listed(const std::string& posixName) const { return ObjectSize(posixName) >= 0; }

  std::string prefix_;
  std::string name_;
};

TEST_F(SharedMemoryTest, SecondProcessOpensWhatTheFirstCreated) {
  Pipe toParent, toChild;
  ChildProcess child([&] {
    SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr));
    if (!memory.CreatedNew()) return 2;
    AreaOf(memory).payload = 1;
    toParent.Send('o');
    if (toChild.Receive() != 'w') return 3;
    return AreaOf(memory).payload == 2 ? 0 : 4;
  });
  ASSERT_EQ(toParent.Receive(), 'o');

  std::atomic<int> runs{0};
  SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(&runs));
  EXPECT_FALSE(memory.CreatedNew());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(AreaOf(memory).magic, kMagic);
  EXPECT_EQ(AreaOf(memory).payload, 1u);
  AreaOf(memory).payload = 2;
  toChild.Send('w');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedMemoryTest, ConcurrentOpenersInitialiseOnce) {
  constexpr int kOpeners = 8;
  struct Shared {
    std::atomic<bool> go, release;
    std::atomic<int> initialised, created, opened;
  };
  SharedScratch<Shared> shared;
  std::optional<ChildProcess> openers[kOpeners];
  for (auto& opener : openers) {
    opener.emplace([&] {
      if (!PollUntil([&] { return shared->go.load(); })) return 2;
      SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(&shared->initialised));
      if (AreaOf(memory).magic != kMagic) return 3;
      if (memory.CreatedNew()) shared->created++;
      shared->opened++;
      // Everyone keeps the object open until all have opened it, so it is never legitimately
      // created twice.
      return PollUntil([&] { return shared->release.load(); }) ? 0 : 4;
    });
  }
  shared->go = true;
  ASSERT_TRUE(PollUntil([&] { return shared->opened == kOpeners; }));
  EXPECT_EQ(shared->initialised, 1);
  EXPECT_EQ(shared->created, 1);
  shared->release = true;
  for (auto& opener : openers) EXPECT_EQ(opener->Wait(), 0);
}

TEST_F(SharedMemoryTest, LastHandleRemovesTheObject) {
  for (const bool creatorClosesFirst : {true, false}) {
    SCOPED_TRACE(creatorClosesFirst ? "creator closes first" : "creator closes last");
    std::optional<SharedMemory> creator(SharedMemory::OpenOrCreate(name_, kSize));
    std::optional<SharedMemory> opener(SharedMemory::OpenOrCreate(name_, kSize));
    ASSERT_TRUE(creator->CreatedNew());
    ASSERT_FALSE(opener->CreatedNew());
    AreaOf(*opener).payload = 7;

    std::optional<SharedMemory>& first = creatorClosesFirst ? creator : opener;
    std::optional<SharedMemory>& last = creatorClosesFirst ? opener : creator;
    first.reset();
    EXPECT_TRUE(Listed(name_));
    EXPECT_EQ(AreaOf(*last).payload, 7u);
    last.reset();
    EXPECT_FALSE(Listed(name_));
  }
}

TEST_F(SharedMemoryTest, LastHandlesClosedAtOnceRemoveTheObject) {
  // Two handles closing at the same moment each see the other still open when they ask whether they
  // are the last; one of them must still remove the name.
  constexpr int kRounds = 2000;
  int leftBehind = 0;
  for (int round = 0; round < kRounds && leftBehind == 0; ++round) {
    std::optional<SharedMemory> ours(SharedMemory::OpenOrCreate(name_, kSize));
    std::optional<SharedMemory> theirs(SharedMemory::OpenOrCreate(name_, kSize));
    std::atomic<int> ready{0};
    std::thread other([&] {
      ready++;
      while (ready < 2) {
      }
      theirs.reset();
    });
    ready++;
    while (ready < 2) {
    }
    ours.reset();
    other.join();
    if (Listed(name_)) {
      ++leftBehind;
      Remove(name_);
    }
  }
  EXPECT_EQ(leftBehind, 0) << "the object outlived its last handle";
}

TEST_F(SharedMemoryTest, ChildClosingAnInheritedHandleLeavesTheObject) {
  // A forked child's copy of a handle shares the parent's open file description, lock included;
  // closing that copy is not closing the last handle while the parent still holds its own.
  std::optional<SharedMemory> memory(SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr)));
  ChildProcess child([&] {
    memory.reset();
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_TRUE(Listed(name_)) << "the child removed the parent's object";
  SharedMemory opener = SharedMemory::OpenOrCreate(name_, kSize);
  EXPECT_FALSE(opener.CreatedNew()) << "a new opener got an object apart from the parent's";
}

TEST_F(SharedMemoryTest, ObjectOfAKilledHolderIsInitialisedAfresh) {
  Pipe toParent, toChild;
  ChildProcess holder([&] {
    SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr));
    AreaOf(memory).payload = 0xDEAD;
    toParent.Send('o');
    toChild.Receive();
    return 0;
  });
  ASSERT_EQ(toParent.Receive(), 'o');
  holder.Kill();
  ASSERT_TRUE(Listed(name_)) << "a killed process cannot remove its object";

  std::atomic<int> runs{0};
  {
    SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(&runs));
    EXPECT_TRUE(memory.CreatedNew());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(AreaOf(memory).magic, kMagic);
    EXPECT_EQ(AreaOf(memory).payload, 0u) << "the dead holder's content was reused";
  }
  EXPECT_FALSE(Listed(name_));
}

TEST_F(SharedMemoryTest, OpenExistingOpensOnlyALiveObjectLargeEnough) {
  enum class Before { kNothing, kLeftBehind, kHeld };
  struct Case {
    const char* what;
    Before before;
    size_t objectSize;
    size_t askedSize;
    bool opens;
    bool listedAfter;
  };
  const Case cases[] = {
      {"missing", Before::kNothing, 0, kSize, false, false},
      {"left behind by processes that are gone", Before::kLeftBehind, kSize, kSize, false, false},
      // A creator makes its object empty and locks it next: the name stays its own.
      {"just made, not locked yet", Before::kLeftBehind, 0, kSize, false, true},
      {"held, same size", Before::kHeld, kSize, kSize, true, true},
      {"held, asked for less", Before::kHeld, kSize, 16, true, true},
      {"held, smaller than asked", Before::kHeld, 16, kSize, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = PosixObjectName("Global\\Probe" + std::to_string(index++));
    std::optional<SharedMemory> holder;
    if (c.before == Before::kHeld) {
      holder.emplace(SharedMemory::OpenOrCreate(name, c.objectSize, Stamp(nullptr)));
    } else if (c.before == Before::kLeftBehind) {
      close(MakeByHand(name, static_cast<off_t>(c.objectSize)));
    }

    std::optional<SharedMemory> probe = SharedMemory::OpenExisting(name, c.askedSize);
    ASSERT_EQ(probe.has_value(), c.opens);
    if (probe) {
      EXPECT_FALSE(probe->CreatedNew());
      EXPECT_EQ(probe->Size(), c.askedSize);
      EXPECT_EQ(AreaOf(*probe).magic, kMagic);
    }
    EXPECT_EQ(Listed(name), c.listedAfter);
  }
}

TEST_F(SharedMemoryTest, SmallerObjectIsNeverMapped) {
  // Every live handle holds a shared open-file-description lock on its object; an object nobody
  // locks was left by processes that are gone. One that a live process holds was sized by its
  // creator before anyone could lock it, so it was truncated since: its name goes to a fresh
  // object and the small one is left as it is.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by a live process" : "left behind");
    const int fd = MakeByHand(name_, 16);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (held) {
      ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    } else {
      close(fd);
    }

    {
      SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr));
      EXPECT_TRUE(memory.CreatedNew());
      EXPECT_EQ(ObjectSize(name_), static_cast<off_t>(kSize));
      EXPECT_EQ(AreaOf(memory).magic, kMagic);
    }
    if (held) {
      struct stat status {};
      ASSERT_EQ(fstat(fd, &status), 0);
      EXPECT_EQ(status.st_size, 16) << "the live small object was changed";
      close(fd);
    }
    Remove(name_);
  }
}

TEST_F(SharedMemoryTest, CreatedForItsOwnerAloneDespiteTheUmask) {
  for (const mode_t found : {mode_t{0}, mode_t{0666}}) {
    SCOPED_TRACE(found == 0 ? "created" : "found wider");
    if (found != 0) {
      close(MakeByHand(name_, kSize));
      chmod(SharedObjectPath(name_).c_str(), found);
    }
    const mode_t previous = umask(0);
    SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(SharedObjectPath(name_).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
  }
}

// An object under our name that belongs to another user is never mapped, even one its owner left
// open to everyone. Only root can give a file to another user.
TEST_F(SharedMemoryTest, AnotherUsersObjectIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give a file to another user";
  constexpr uid_t kNobody = 65534;
  const int fd = MakeByHand(name_, kSize);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);  // as if its owner held it
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);

  try {
    SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize);
    ADD_FAILURE() << "another user's object was mapped";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Code(), EACCES);
  }
  EXPECT_FALSE(SharedMemory::OpenExisting(name_, kSize));
  EXPECT_FALSE(InstanceLock::TryAcquire("Global\\Area"));
  EXPECT_TRUE(Listed(name_)) << "another user's object was removed";
  close(fd);
}

// Another process of the user truncates the object under a mapping: the holder's accesses land
// on private zero pages instead of raising SIGBUS, and the mapping says it is lost.
TEST_F(SharedMemoryTest, TruncatedObjectIsLostNotFatal) {
  SharedMemory memory = SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr));
  AreaOf(memory).payload = 5;
  EXPECT_FALSE(memory.Lost());
  ChildProcess truncater([&] {
    const int fd = open(SharedObjectPath(name_).c_str(), O_RDWR);
    return fd >= 0 && ftruncate(fd, 0) == 0 ? 0 : 1;
  });
  ASSERT_EQ(truncater.Wait(), 0);

  volatile Area& area = AreaOf(memory);
  EXPECT_EQ(area.magic, 0u);
  area.payload = 6;
  EXPECT_EQ(area.payload, 6u);
  EXPECT_TRUE(memory.Lost());

  // A new opener gets a fresh object under the name; the lost mapping stays apart from it.
  SharedMemory fresh = SharedMemory::OpenOrCreate(name_, kSize, Stamp(nullptr));
  EXPECT_TRUE(fresh.CreatedNew());
  EXPECT_FALSE(fresh.Lost());
  EXPECT_EQ(AreaOf(fresh).payload, 0u);
}

// Who takes part in an area, seen by a user without privileges: its own processes that map the
// area (or whose maps it may not read), never another user's process nor its own that map nothing.
TEST_F(SharedMemoryTest, MappedByTellsOurProcessesFromStrangers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  const auto becomeNobody = [] {
    return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
  };
  Pipe ready;
  ChildProcess closed([&] {
    if (!becomeNobody() || prctl(PR_SET_DUMPABLE, 0) != 0) return 1;
    ready.Send('c');
    pause();
    return 0;
  });
  ChildProcess idle([&] {
    // A change of user leaves a process non-dumpable: this one opens its maps again.
    if (!becomeNobody() || prctl(PR_SET_DUMPABLE, 1) != 0) return 1;
    ready.Send('i');
    pause();
    return 0;
  });
  ASSERT_NE(ready.Receive(), '\0');
  ASSERT_NE(ready.Receive(), '\0');
  const uint32_t closedPid = static_cast<uint32_t>(closed.Pid());
  const uint32_t idlePid = static_cast<uint32_t>(idle.Pid());
  ChildProcess looker([&] {
    if (!becomeNobody()) return 1;
    unsetenv("XDG_RUNTIME_DIR");  // root's runtime folder is not ours any more
    SharedMemory memory = SharedMemory::OpenOrCreate(name_ + "_nobody", kSize, Stamp(nullptr));
    if (!memory.MappedBy(static_cast<uint32_t>(getpid()))) return 2;
    if (!memory.MappedBy(closedPid)) return 3;  // ours, maps closed to us
    if (memory.MappedBy(idlePid)) return 4;     // ours, maps nothing of it
    if (memory.MappedBy(1)) return 5;           // root's
    return 0;
  });
  EXPECT_EQ(looker.Wait(), 0);
}

}  // namespace
}  // namespace tola
