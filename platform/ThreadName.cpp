/*
 * Names and reads the calling thread through pthreads; a name is copied into a zeroed 16-byte
 * buffer, which cuts it to 15 characters.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace tola {

void NameCurrentThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

std::string CurrentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace tola
