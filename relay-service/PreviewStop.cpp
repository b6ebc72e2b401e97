/*
 * Runs the host tool once with "stop" and the member's name, outside the relay's own event loop,
 * and turns the outcome into a message and an exit status. Problems go to err with status 1, the
 * confirmation to out with status 0.
 */
#include "relay-service/PreviewStop.h"

#include "relay-service/HostToolRunner.h"
#include "relay-service/RelayConfig.h"
#include "relay-service/RelayLog.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

int stopPreviewOf(const RelayConfig& config, const std::string& member, std::ostream& out,
                  std::ostream& err) {
    const std::string name = printable(member);
    if (config.hostCommand.empty()) {
        err << "hostCommand is not set, so the preview of " << name
            << " is left running; stop it on the build host.\n";
        return 1;
    }
    HostToolLimits limits;
    limits.timeout = config.hostTimeout;
    boost::asio::io_context io;
    // co_spawn only queues the run; nothing starts before io.run(), which returns once no work is
    // left. The future is ready by then, so get() does not block, and it rethrows an exception
    // that left the coroutine.
    auto result = boost::asio::co_spawn(
        io, runHostTool(config.hostCommand, {"stop", member}, limits), boost::asio::use_future);
    io.run();
    const HostToolResult run = result.get();

    std::string problem;
    if (run.outcome == HostToolResult::Outcome::CannotStart ||
        run.outcome == HostToolResult::Outcome::Lost)
        problem = run.problem;
    else if (run.outcome == HostToolResult::Outcome::TimedOut)
        problem = "the host tool did not answer in time";
    else if (run.outcome == HostToolResult::Outcome::TooLarge || run.exitStatus != 0) {
        const std::string error = printable(firstLine(run.errorOutput, 200));
        problem = error.empty() ? "the host tool failed" : error;
    }
    if (!problem.empty()) {
        err << "The preview of " << name << " could not be stopped: " << problem << "\n";
        return 1;
    }
    // The reply's message is an extra: with the error code, parse does not throw, and output that
    // is no JSON object just leaves the brackets out.
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(run.output, ec);
    const auto* fields = !ec && reply.is_object() ? &reply.as_object() : nullptr;
    const auto* message = fields ? fields->if_contains("message") : nullptr;
    out << name << " has no other device; the build host was asked to stop their preview";
    if (message && message->is_string())
        out << " (" << printable(std::string(message->as_string())) << ")";
    out << ".\n";
    return 0;
}
