// What ThreadSanitizer cannot see in the server tests.
//
// The shared area's mutex is a process-shared robust pthread mutex taken with
// pthread_mutex_clocklock, which this ThreadSanitizer does not intercept: it never sees the lock
// taken, so it reports every unlock, and it reports the ring-position accesses that mutex
// serialises: the request pump and the adapter manager's thread appending to the same reply ring,
// the main window's counts beside the pump's removals.
// Only the top frame is matched, so a race anywhere else in a caller is still reported.

extern "C" const char* __tsan_default_suppressions() {
  return "mutex:tola::NamedMutex::Unlock\n"
         "race_top:tola::TZelQueue::Put\n"
         "race_top:tola::TZelQueue::Peek\n"
         "race_top:tola::TZelQueue::Remove\n"
         "race_top:tola::TZelQueue::Count\n";
}
