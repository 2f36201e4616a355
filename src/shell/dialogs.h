// The dialog service: message dialogs that never block the main loop. Any thread.
#pragma once

#include "shell/service.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellwick::shell {

class Window;

// Which button Return chooses (and which has the focus) in a two-button dialog.
enum class DefaultButton { Confirm, Cancel };

struct MessageDialog {
    std::string title;
    std::string text;
    // With a confirm label the dialog has two buttons (confirm, cancel); without, one
    // acknowledgement button with the system's default label.
    std::optional<std::string> confirm_label;
    std::optional<std::string> cancel_label;
    std::shared_ptr<Window> parent; // attached to it when set, free-standing otherwise
    // Cancel where confirming loses the user's work.
    DefaultButton default_button = DefaultButton::Confirm;
};

// What a progress dialog shows at one moment.
struct ProgressView {
    std::string text;               // the step, e.g. "Downloading Pellwick 0.2.1…"
    std::string detail;             // e.g. "12.3 MB of 45.6 MB"; empty: none
    std::optional<double> fraction; // 0 to 1; none: the bar pulses
    bool cancellable = true;        // false: the cancel button is shown but refuses
};

struct ProgressDialog {
    std::string title;
    ProgressView view;
    std::string cancel_label = "Cancel";
    std::shared_ptr<Window> parent; // attached to it when set, free-standing otherwise
};

// A progress dialog being shown. Any thread; every call returns at once.
class ProgressHandle {
public:
    virtual ~ProgressHandle() = default;
    // Replaces what the dialog shows; nothing once it is closed.
    virtual void update(ProgressView view) = 0;
    // Takes the dialog away; after it the cancel callback never runs. Closing twice is harmless.
    virtual void close() = 0;
};

class Dialogs : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::Dialog; }
    // Returns at once; `answered` (optional) runs on some thread with whether confirm was chosen.
    virtual Status show_message(MessageDialog dialog,
                                std::function<void(bool confirmed)> answered = {}) = 0;
    // Returns at once. `cancel` runs on some thread each time the user asks to cancel (its button,
    // Escape, closing the window) while the view is cancellable; the dialog stays until `close`.
    virtual Result<std::shared_ptr<ProgressHandle>> show_progress(ProgressDialog dialog,
                                                                  std::function<void()> cancel) = 0;
};

} // namespace pellwick::shell
