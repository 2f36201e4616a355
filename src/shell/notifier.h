// The notification service: posts a system notification. Any thread.
#pragma once

#include "shell/service.h"

#include <string_view>

namespace pellwick::shell {

class Notifier : public Service {
public:
    ServiceKind kind() const override { return ServiceKind::Notification; }
    virtual Status notify(std::string_view title, std::string_view body) = 0;
};

} // namespace pellwick::shell
