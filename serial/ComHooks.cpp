// The two process-wide hooks of the component: the setup dialog the widget library provides and
// the application's handler for exceptions that have no caller to go back to.
#include <mutex>
#include <stdexcept>

#include "platform/DebugOutput.h"
#include "serial/Cport.h"

namespace tola {
namespace {

struct Hooks {
  std::mutex mutex;
  TComSetupDialogHook setupDialog;
  TApplicationExceptionHandler exceptionHandler;
};

Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

void SetComSetupDialogHook(TComSetupDialogHook hook) {
  std::lock_guard lock(TheHooks().mutex);
  TheHooks().setupDialog = std::move(hook);
}

void TCustomComPort::ShowSetupDialog() {
  TComSetupDialogHook hook;
  {
    std::lock_guard lock(TheHooks().mutex);
    hook = TheHooks().setupDialog;
  }
  if (!hook)
    throw std::logic_error(
        "serial port setup dialog: this program has no windows of the serial port component "
        "(the serial widgets library is not linked)");
  hook(*this);
}

void SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
  std::lock_guard lock(TheHooks().mutex);
  TheHooks().exceptionHandler = std::move(handler);
}

void HandleApplicationException(std::exception_ptr error) {
  TApplicationExceptionHandler handler;
  {
    std::lock_guard lock(TheHooks().mutex);
    handler = TheHooks().exceptionHandler;
  }
  if (handler) {
    handler(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    DebugOutput(std::string("unhandled exception in a serial port handler: ") + e.what());
  } catch (...) {
    DebugOutput("unhandled exception in a serial port handler");
  }
}

}  // namespace tola
