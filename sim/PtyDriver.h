// Puts a device model behind a pty master, in real time. Line-rate changes are seen through
// packet mode with EXTPROC and the settings read on the master (quick successive changes may
// show as one). Opens and closes of the slave are counted through inotify on the slave's node:
// POLLHUP on the master shows only after a first close, and being a level it can miss a close
// followed at once by a reopen. A pty carries no modem lines. Every device callback runs on
// the driver's thread.
//
// Pacing. The device's bytes reach the host at the line rate in force, 10 bit times a byte, or,
// unpaced, as soon as the device sends them (a unit that adds no wire time). The driver sleeps
// in ppoll() until the next thing falls due. Device timers due within 5 ms of a wake run in that
// wake, each at its own time on the model's clock (Sched().Now(), which stands still while the
// model works), so a model that moves a UART byte by byte costs a wake every few milliseconds,
// not one a byte; bytes for the host still leave at their own time. A host byte that arrives
// while the model's clock is ahead is dated by that clock: at most 5 ms late.
//
// Unplugging. HangUp() closes the master, which does to the host's open port what pulling out a
// USB unit does to its tty: reads bring nothing (end of file), writes and the status, settings
// and modem calls fail (EIO), and the device node goes away, so a new open fails; the link made
// with LinkAs() goes with it. The device sees the host close (OnHostClose) and keeps the rest of
// its state. Reattach() plugs a new pty in: a new slave path, linked again under the same name,
// so the host finds the unit where it was.
#pragma once

#include <cstdint>
#include <functional>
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
    // The slave's path, such as /dev/pts/5; link it as <devdir>/NAME for the host backend, or
    // let LinkAs() do it. It changes with Reattach().
    std::string SlavePath() const;
    // Makes linkPath a symbolic link to the slave, replacing what is there. A hang-up removes
    // it and Reattach() makes it again, to the new slave; it is left in place when the driver goes.
    bool LinkAs(const std::string& linkPath);
    // True (the default): the device's bytes take their wire time. Any thread, at any time; bytes
    // already queued keep their times.
    void SetPaced(bool paced);

    // Any thread, also a device callback. Both are no-ops while hung up.
    void HangUp();
    // Hangs up as soon as n more bytes from the host have reached the device (0: now); bytes
    // behind the n-th in the same read are lost with the cable.
    void HangUpAfterHostBytes(std::uint64_t n);
    // True from before the host can see the hang-up until Reattach().
    bool HungUp() const;
    // A new pty (hanging up the old one first if need be). False if none could be made; the
    // driver then stays hung up.
    bool Reattach();

    // Runs fn on the driver's thread and waits for it (to read the model's state safely).
    void RunOnDriverThread(const std::function<void()>& fn);
    WireTrace TraceCopy();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
