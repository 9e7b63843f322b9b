#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace tola {
namespace {

// An initialiser runs for microseconds; waiting longer means its process is stopped or hung.
constexpr uint32_t kInitialiseWaitMs = 5000;
constexpr int kOpenAttempts = 1000;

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

void* MapView(int fd, size_t size, const std::string& name) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) ThrowSystemError("mmap " + name);
  return view;
}

size_t ObjectSize(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  return static_cast<size_t>(status.st_size);
}

}  // namespace

// The last closer unlinks under its exclusive lock; an opener that locked a descriptor of an
// unlinked (or replaced) object must start again.
bool SharedObjectNamesDescriptor(const std::string& name, int fd) {
  struct stat ours{}, named{};
  if (fstat(fd, &ours) != 0) return false;
  if (stat(("/dev/shm" + name).c_str(), &named) != 0) return false;
  return ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

SharedMemory SharedMemory::OpenOrCreate(const std::string& posixName, size_t size,
                                        const Initialiser& initialise) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int raw = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (raw < 0) {
      if (errno != ENOENT) ThrowSystemError("shm_open " + posixName);
      raw = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (raw < 0) {
        if (errno == EEXIST) continue;
        ThrowSystemError("shm_open " + posixName);
      }
      // The umask cut the mode; every user of the machine may open the system's objects.
      (void)fchmod(raw, 0666);
    }
    FileDescriptor fd(raw);

    if (TryLock(fd.get(), F_WRLCK)) {
      if (!SharedObjectNamesDescriptor(posixName, fd.get())) continue;
      // Alone with it: whatever it holds was left by processes that are gone.
      if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ThrowSystemError("ftruncate " + posixName);
      }
      void* view = MapView(fd.get(), size, posixName);
      if (initialise) initialise(view, size);
      TryLock(fd.get(), F_RDLCK);  // converting our own exclusive lock cannot fail
      return SharedMemory(posixName, fd.release(), view, size, true);
    }

    if (!WaitSharedLock(fd.get())) {
      errno = ETIMEDOUT;
      ThrowSystemError("lock " + posixName);
    }
    if (!SharedObjectNamesDescriptor(posixName, fd.get())) continue;
    if (ObjectSize(fd.get()) < size) {
      errno = EINVAL;
      ThrowSystemError("size of " + posixName);
    }
    void* view = MapView(fd.get(), size, posixName);
    return SharedMemory(posixName, fd.release(), view, size, false);
  }
  errno = EBUSY;
  ThrowSystemError("open " + posixName);
}

std::optional<SharedMemory> SharedMemory::OpenExisting(const std::string& posixName, size_t size) {
  const int raw = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (raw < 0) return std::nullopt;
  FileDescriptor fd(raw);

  if (TryLock(fd.get(), F_WRLCK)) {
    // Nobody holds it: left behind by processes that are gone.
    if (SharedObjectNamesDescriptor(posixName, fd.get())) shm_unlink(posixName.c_str());
    return std::nullopt;
  }
  if (!WaitSharedLock(fd.get()) || !SharedObjectNamesDescriptor(posixName, fd.get())) return std::nullopt;
  if (ObjectSize(fd.get()) < size) return std::nullopt;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) return std::nullopt;
  return SharedMemory(posixName, fd.release(), view, size, false);
}

SharedMemory::SharedMemory(std::string name, int fd, void* view, size_t size, bool createdNew)
    : name_(std::move(name)),
      fd_(fd),
      view_(view),
      size_(size),
      createdNew_(createdNew),
      owner_(getpid()) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      createdNew_(other.createdNew_),
      owner_(other.owner_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    createdNew_ = other.createdNew_;
    owner_ = other.owner_;
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Release();
}

void SharedMemory::Release() noexcept {
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
  if (fd_ < 0) return;
  // A child forked after the open shares our descriptor's lock: its close must not look like the
  // last one.
  if (owner_ == getpid()) {
    // Our own shared lock goes first, or two handles closing together would each see the other
    // and neither would unlink. Exclusive then means no other handle is open: the last one out
    // removes the name. An unlink the kernel refuses (another user's object in a sticky
    // directory) leaves it for that user.
    TryLock(fd_, F_UNLCK);
    if (TryLock(fd_, F_WRLCK) && SharedObjectNamesDescriptor(name_, fd_)) {
      shm_unlink(name_.c_str());
    }
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace tola
