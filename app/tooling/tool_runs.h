// Starts the runs of screenshot and recording mode that the command line
// switched on, once the state model's start has run to its end. Given both,
// the screenshots are taken first and the recording follows. The runs own
// themselves and last until the application quits. Main thread only.
#pragma once

namespace tdx::app {

class AppModel;
class Shell;

// Before the first window: a run's windows are drawn for pictures.
void prepareToolRuns();

// After Shell::launch: queues the runs behind the state model's start.
void startToolRuns(AppModel& model, Shell& shell);

}  // namespace tdx::app
