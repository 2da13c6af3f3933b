// Puts a device model behind a pty master, in real time. Line-rate changes are seen through
// packet mode with EXTPROC and the settings read on the master (quick successive changes may
// show as one). Opens and closes of the slave are counted through inotify on the slave's node:
// POLLHUP on the master shows only after a first close, and being a level it can miss a close
// followed at once by a reopen. A pty carries no modem lines. Every device callback runs on
// the driver's thread.
#pragma once

#include <memory>
#include <string>

#include "sim/SimDevice.h"
#include "sim/WireTrace.h"

namespace sim {

class PtyDriver {
public:
    // Creates the pty; the device model runs on the driver's own thread once Start() is called.
    explicit PtyDriver(SimDevice& device);
    ~PtyDriver();  // stops the thread and closes the master
    bool Start();
    void Stop();
    // The slave's path, such as /dev/pts/5; link it as <devdir>/NAME for the host backend.
    std::string SlavePath() const;
    // Runs fn on the driver's thread and waits for it (to read the model's state safely).
    void RunOnDriverThread(const std::function<void()>& fn);
    WireTrace TraceCopy();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
