/**
 * @brief Which processor the calling thread runs on, moving it to another, and giving its
 * processor up.
 */
#pragma once

namespace tola {

/// The processor the calling thread runs on now (it may move at any time), or -1.
int CurrentProcessor();

/**
 * Moves the calling thread off the processor it runs on to another one it may use, and then lets
 * it use every processor it could before again, so the scheduler places it freely from then on.
 * @returns false when it may use no other processor (it stays where it is).
 */
bool MoveToAnotherProcessor();

/**
 * For a caller polling in a loop that found nothing: lets threads that wait for its processor run
 * first. A thread woken onto a busy poller's processor may otherwise wait out the poller's time
 * slice, milliseconds, and it may be the very thread that brings what the poller looks for.
 */
void LetWaitingThreadsRun();

}  // namespace tola
