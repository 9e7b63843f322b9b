/**
 * @brief Giving the calling thread's processor up to the threads that wait for it.
 */
#pragma once

namespace tola {

/**
 * For a caller polling in a loop that found nothing: lets threads that wait for its processor run
 * first. A thread woken onto a busy poller's processor may otherwise wait out the poller's time
 * slice, milliseconds, and it may be the very thread that brings what the poller looks for.
 */
void LetWaitingThreadsRun();

}  // namespace tola
