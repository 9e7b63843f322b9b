/**
 * @brief A named POSIX shared-memory object that disappears with its last handle.
 *
 * Each handle holds a shared open-file-description lock on the object. An opener that can take the
 * lock exclusively is alone: whatever the object holds was left by processes that are gone, so it
 * is zero-filled and initialised afresh before anyone else can map it. The last handle to close
 * takes the lock exclusively and unlinks the name.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tola {

class SharedMemory {
 public:
  /// Runs once on a fresh (zero-filled) object while its opener is alone with it.
  using Initialiser = std::function<void(void* view, size_t size)>;

  /**
   * Opens the object, creating it (mode 0666) when it does not exist.
   * @param[in] posixName  a name from PosixObjectName
   * @param[in] size       bytes to map; an existing object smaller than this is refused
   * @param[in] initialise called on a fresh object before any other process can use it
   * @returns the mapping; throws SystemError on failure (EACCES when the object belongs to
   * someone who denies us, EINVAL when an existing object is too small).
   */
  static SharedMemory OpenOrCreate(const std::string& posixName, size_t size,
                                   const Initialiser& initialise = {});

  /**
   * Opens the object only if a live opener holds it; never creates one.
   * @returns nothing when the object is missing, left behind by processes that are gone, or
   * smaller than `size`.
   */
  static std::optional<SharedMemory> OpenExisting(const std::string& posixName, size_t size);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  /// Unmaps; the last handle of the object also unlinks its name.
  ~SharedMemory();

  void* Data() const { return view_; }
  size_t Size() const { return size_; }
  /// True when this opener found the object fresh and initialised it.
  bool CreatedNew() const { return createdNew_; }

 private:
  SharedMemory(std::string name, int fd, void* view, size_t size, bool createdNew);
  void Release() noexcept;

  std::string name_;
  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
  bool createdNew_ = false;
  int owner_ = 0;  // the process that opened it
};

/// True while `posixName` still names the object open on `fd` (not unlinked, not replaced).
bool SharedObjectNamesDescriptor(const std::string& posixName, int fd);

}  // namespace tola
