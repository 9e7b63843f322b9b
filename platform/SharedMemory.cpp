#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "platform/DebugOutput.h"
#include "platform/MappingGuard.h"
#include "platform/ObjectName.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace tola {
namespace {

// An initialiser runs for microseconds; waiting longer means its process is stopped or hung.
constexpr uint32_t kInitialiseWaitMs = 5000;
constexpr int kOpenAttempts = 1000;
constexpr mode_t kPrivateMode = 0600;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Open-file-description locks belong to the descriptor, not the process, and a shared lock held by
// the same description converts to exclusive (and back) atomically.
bool TryLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool WaitSharedLock(int fd) {
  const uint32_t start = GetTickCount();
  while (!TryLock(fd, F_RDLCK)) {
    if (TicksSince(start) > kInitialiseWaitMs) return false;
    SleepMs(1);
  }
  return true;
}

size_t ObjectSize(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  return static_cast<size_t>(status.st_size);
}

void* MapView(int fd, size_t size, const std::string& path) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) ThrowSystemError("mmap " + path);
  return view;
}

// Never follows a link: a link planted under our name must not lead us to someone else's file.
int OpenObject(const std::string& path, int flags) {
  return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, kPrivateMode);
}

}  // namespace

bool SharedObjectNamesDescriptor(const std::string& path, int fd) {
  struct stat ours {
  }, named{};
  if (fstat(fd, &ours) != 0) return false;
  if (lstat(path.c_str(), &named) != 0) return false;
  return ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

bool SharedObjectIsOurs(int fd, const std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    DebugOutput("Shared object " + path + " is not a regular file: not used.");
    return false;
  }
  // A second name for the file means someone linked it here: it is someone's other file, which
  // the owner test alone would not tell where hard links to other users' files are allowed.
  if (status.st_nlink != 1) {
    DebugOutput("Shared object " + path + " has " + std::to_string(status.st_nlink) +
                " links: not used.");
    return false;
  }
  const uid_t owner = geteuid();
  if (status.st_uid != owner) {
    DebugOutput("Shared object " + path + " belongs to user " + std::to_string(status.st_uid) +
                ", not to user " + std::to_string(owner) + ": not used.");
    return false;
  }
  return true;
}

SharedMemory SharedMemory::OpenOrCreate(const std::string& posixName, size_t size,
                                        const Initialiser& initialise) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const std::string path = PrepareSharedObjectPath(posixName);
    if (path.empty()) {
      errno = EACCES;
      ThrowSystemError("no directory for " + posixName);
    }
    int raw = OpenObject(path, 0);
    if (raw < 0) {
      if (errno != ENOENT) ThrowSystemError("open " + path);
      raw = OpenObject(path, O_CREAT | O_EXCL);
      if (raw < 0) {
        // ENOENT: the last object of another process went, and its directory with it.
        if (errno == EEXIST || errno == ENOENT) continue;
        ThrowSystemError("create " + path);
      }
    }
    FileDescriptor fd(raw);
    if (!SharedObjectIsOurs(fd.get(), path)) {
      errno = EACCES;
      ThrowSystemError("owner of " + path);
    }
    // The umask may have cut more, or an older object was made wider: ours is owner-only.
    (void)fchmod(fd.get(), kPrivateMode);

    if (TryLock(fd.get(), F_WRLCK)) {
      if (!SharedObjectNamesDescriptor(path, fd.get())) continue;
      // Alone with it: whatever it holds was left by processes that are gone.
      if (ftruncate(fd.get(), 0) != 0) ThrowSystemError("ftruncate " + path);
      // The space is taken now: a sparse object would fault (SIGBUS) at its first write to a page
      // that a full file system cannot give, long after the start went well.
      if (const int error = posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); error != 0) {
        if (SharedObjectNamesDescriptor(path, fd.get())) {
          unlink(path.c_str());
          RemoveEmptySharedObjectDirectory(path);
        }
        errno = error;
        ThrowSystemError("reserve " + std::to_string(size) + " bytes for " + path);
      }
      void* view = MapView(fd.get(), size, path);
      SharedMemory memory(path, fd.release(), view, size, true);
      if (initialise) initialise(view, size);
      TryLock(memory.fd_, F_RDLCK);  // converting our own exclusive lock cannot fail
      return memory;
    }

    if (!WaitSharedLock(fd.get())) {
      errno = ETIMEDOUT;
      ThrowSystemError("lock " + path);
    }
    if (!SharedObjectNamesDescriptor(path, fd.get())) continue;
    if (ObjectSize(fd.get()) < size) {
      // Its creator sized it before anyone could lock it shared: someone truncated it since, and
      // whoever holds it has lost it. The name goes to a fresh object.
      DebugOutput("Shared object " + path + " was truncated: replaced.");
      if (SharedObjectNamesDescriptor(path, fd.get())) unlink(path.c_str());
      continue;
    }
    void* view = MapView(fd.get(), size, path);
    return SharedMemory(path, fd.release(), view, size, false);
  }
  errno = EBUSY;
  ThrowSystemError("open " + posixName);
}

std::optional<SharedMemory> SharedMemory::OpenExisting(const std::string& posixName, size_t size) {
  const std::string path = SharedObjectPath(posixName);
  if (path.empty()) return std::nullopt;
  const int raw = OpenObject(path, 0);
  if (raw < 0) return std::nullopt;
  FileDescriptor fd(raw);
  if (!SharedObjectIsOurs(fd.get(), path)) return std::nullopt;

  if (TryLock(fd.get(), F_WRLCK)) {
    // Nobody holds it: left behind by processes that are gone, unless it is still empty. Its
    // creator makes it first and locks it next, and sizes it only under that lock: an empty one
    // may be a creator's between the two, whose name must not be taken from under it.
    if (ObjectSize(fd.get()) > 0 && SharedObjectNamesDescriptor(path, fd.get())) {
      unlink(path.c_str());
      RemoveEmptySharedObjectDirectory(path);
    }
    return std::nullopt;
  }
  if (!WaitSharedLock(fd.get()) || !SharedObjectNamesDescriptor(path, fd.get())) {
    return std::nullopt;
  }
  if (ObjectSize(fd.get()) < size) return std::nullopt;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) return std::nullopt;
  return SharedMemory(path, fd.release(), view, size, false);
}

SharedMemory::SharedMemory(std::string path, int fd, void* view, size_t size, bool createdNew)
    : path_(std::move(path)),
      fd_(fd),
      view_(view),
      size_(size),
      createdNew_(createdNew),
      owner_(getpid()),
      guard_(GuardMapping(view, size)) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      createdNew_(other.createdNew_),
      owner_(other.owner_),
      guard_(std::exchange(other.guard_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    createdNew_ = other.createdNew_;
    owner_ = other.owner_;
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Release();
}

bool SharedMemory::Lost() const {
  return MappingLost(guard_);
}

bool SharedMemory::Truncated() const {
  return Lost() || (fd_ >= 0 && ObjectSize(fd_) < size_);
}

SharedMemory::TMapsView SharedMemory::MapsOf(uint32_t pid) const {
  struct stat object {};
  if (pid == 0 || fd_ < 0 || fstat(fd_, &object) != 0) return TMapsView::mvUnmapped;
  const std::string process = "/proc/" + std::to_string(pid);
  std::ifstream maps(process + "/maps");
  if (!maps.is_open()) {
    // "Uid:\t1000\t1000\t1000\t1000" (real, effective, saved, file system); status stays readable.
    std::ifstream status(process + "/status");
    for (std::string line; std::getline(status, line);) {
      unsigned real = 0, effective = 0;
      if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) {
        return effective == geteuid() ? TMapsView::mvClosed : TMapsView::mvUnmapped;
      }
    }
    return TMapsView::mvUnmapped;
  }
  // "7f2c0a000000-7f2c0a021000 rw-s 00000000 00:1a 1234   /dev/shm/TOLA_1000/TOLA_Driver"
  for (std::string line; std::getline(maps, line);) {
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
        inode == object.st_ino && makedev(major, minor) == object.st_dev) {
      return TMapsView::mvMapped;
    }
  }
  return TMapsView::mvUnmapped;
}

void SharedMemory::Release() noexcept {
  UnguardMapping(std::exchange(guard_, -1));
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
  if (fd_ < 0) return;
  // A child forked after the open shares our descriptor's lock: its close must not look like the
  // last one.
  if (owner_ == getpid()) {
    // Our own shared lock goes first, or two handles closing together would each see the other
    // and neither would unlink. Exclusive then means no other handle is open: the last one out
    // removes the name.
    TryLock(fd_, F_UNLCK);
    if (TryLock(fd_, F_WRLCK) && SharedObjectNamesDescriptor(path_, fd_)) {
      unlink(path_.c_str());
      RemoveEmptySharedObjectDirectory(path_);
    }
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace tola
