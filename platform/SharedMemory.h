/**
 * @brief A named shared-memory object, private to the user, that disappears with its last handle.
 *
 * The object is a file in the user's object folder (SharedObjectPath), created mode 0600 with its
 * space reserved at once, so a full file system fails the open (ENOSPC) instead of faulting at a
 * later write. One found under our name that belongs to another user, or that has a second name
 * (a hard link), is never mapped: the open fails (EACCES) with a debug line. Each handle holds a
 * shared open-file-description lock on the object. An opener that can take the lock exclusively
 * is alone: whatever the object holds was left by processes that are gone, so it is zero-filled
 * and initialised afresh before anyone else can map it. The last handle to close takes the lock
 * exclusively and unlinks the name (and the user's folder under /dev/shm once it is empty).
 *
 * A mapping whose object is truncated under it does not kill the process (MappingGuard): it turns
 * into private zero pages and Lost() reports it.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tola {

class SharedMemory {
 public:
  /// Runs once on a fresh (zero-filled) object while its opener is alone with it.
  using Initialiser = std::function<void(void* view, size_t size)>;

  /**
   * Opens the object, creating it (mode 0600) when it does not exist. An existing object shorter
   * than `size` was truncated by someone: its holders have lost it, and its name goes to a fresh
   * object.
   * @param[in] posixName  a name from PosixObjectName
   * @param[in] size       bytes to map; an existing object smaller than this is refused
   * @param[in] initialise called on a fresh object before any other process can use it
   * @returns the mapping; throws SystemError on failure (EACCES when the object belongs to
   * another user or has a second link, ENOSPC when the file system has no room for it).
   */
  static SharedMemory OpenOrCreate(const std::string& posixName, size_t size,
                                   const Initialiser& initialise = {});

  /**
   * Opens the object only if a live opener holds it; never creates one.
   * @returns nothing when the object is missing, left behind by processes that are gone, smaller
   * than `size`, or another user's.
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
  /// True once the object was truncated under this mapping, which now holds private zero pages.
  bool Lost() const;
  /// Lost, or shrunk below the mapping without a fault yet (one system call: for periodic checks).
  bool Truncated() const;
  /// What a process's maps tell of this object.
  enum class TMapsView {
    mvMapped,    ///< a line of its /proc maps names the object's device and inode
    mvUnmapped,  ///< none does; or the process is gone, or runs as another user
    mvClosed,    ///< a process of our own user whose maps are closed to us (non-dumpable)
  };
  /// Reads a file of the size of the process's mappings: for occasional checks.
  TMapsView MapsOf(uint32_t pid) const;
  /**
   * Whether process `pid` maps this object now (MapsOf).
   * @returns false when the process is gone, or its maps cannot be read and it runs as another
   * user (never one of ours); true for a process of our own user whose maps are closed to us (one
   * that made itself non-dumpable): it may well be a client, and freeing its slot would cut it off.
   */
  bool MappedBy(uint32_t pid) const { return MapsOf(pid) != TMapsView::mvUnmapped; }

 private:
  SharedMemory(std::string path, int fd, void* view, size_t size, bool createdNew);
  void Release() noexcept;

  std::string path_;
  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
  bool createdNew_ = false;
  int owner_ = 0;   // the process that opened it
  int guard_ = -1;  // MappingGuard token
};

/// True while the file `path` is still the object open on `fd` (not unlinked, not replaced).
bool SharedObjectNamesDescriptor(const std::string& path, int fd);

/**
 * Checks that the object open on `fd` is a regular file of this user (the owner test of every
 * open), logging why one is refused.
 * @returns false for another user's object, one with more than one link, or anything but a
 * regular file.
 */
bool SharedObjectIsOurs(int fd, const std::string& path);

}  // namespace tola
