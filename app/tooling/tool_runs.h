// Starts the run of screenshot or recording mode once the application has
// launched, when the command line switched one on. The run owns itself and
// lasts until the application quits. Main thread only.
#pragma once

namespace tdx::app {

class AppModel;
class Shell;

// After Shell::launch: queues the run behind the state model's start.
void startToolRuns(AppModel& model, Shell& shell);

}  // namespace tdx::app
