#pragma once

namespace platform {

// The framework's "process pending window messages". Qt processes its events, headless runs
// queued work, tests hook it.
class MessagePump {
public:
    virtual ~MessagePump() = default;
    virtual void ProcessMessages() = 0;
};

}  // namespace platform
