// The service logger: the process-wide structured logger, its formatting front, and the stage
// that writes one record per completed request.
#pragma once

#include <initializer_list>
#include <string_view>

#include <lumaris/http/handler.h>

namespace logging {
class Logger;
class Sugar;
}  // namespace logging

namespace server {

// Set up once by initLogger on the main thread; read-only afterwards. sugar is the formatting
// front over logger that logInfo and logError write through.
extern logging::Logger* logger;
extern logging::Sugar* sugar;

void initLogger();
// Info and error records whose message is tmpl with its "%s" marks replaced by args, in order;
// without args the message is tmpl unchanged. Error values are passed as their message text.
void logInfo(std::string_view tmpl, std::initializer_list<std::string_view> args = {});
void logError(std::string_view tmpl, std::initializer_list<std::string_view> args = {});

// The request-logging stage: "request completed" with its seven fields after the later stages.
extern const http::Stage loggerMiddleware;

}  // namespace server
