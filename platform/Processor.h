/**
 * @brief Which processor the calling thread runs on, and moving it to another.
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

}  // namespace tola
