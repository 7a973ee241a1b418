#include "app/supervisor.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>

#include "app/account_internal.h"
#include "app/vpn_internal.h"
#include "base/notify.h"
#include "base/process.h"
#include "singbox/controller.h"
#include "singbox/process_manager.h"
#include "singbox/runtime_config.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSupervisorStopWait = 20s;
constexpr auto kEngineStopGrace = 5s;
constexpr int kGiveUpLogLines = 20;

// SIGTERM and SIGINT are blocked for as long as this lives and taken only through Wait, so a
// stop request arriving in the middle of a restart is handled once the restart is done. SIGCHLD
// is taken too, so an engine that ends wakes the wait at once.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `timeout` for a signal; true when it asks to stop.
  bool StopRequested(Duration timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(timeout, 0ns));
    const timespec limit{.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000),
                         .tv_nsec = static_cast<long>(ns.count() % 1'000'000'000)};
    const int signal = sigtimedwait(&set_, nullptr, &limit);
    return signal == SIGTERM || signal == SIGINT;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

// Ends an engine that is not doing its work; one that ignores SIGTERM (or is stopped) is killed.
void EndEngine(std::int64_t pid) {
  (void)process::terminateProcessGroup(pid);
  process::AwaitExitOrKill(pid, kEngineStopGrace);
}

class Supervisor {
 public:
  Supervisor(const Service& service, StopSignals& signals, std::ostream& log)
      : service_(service),
        manager_(ProcessManager(service)),
        timings_(SupervisorTimings::FromEnvironment()),
        notifier_(notify::Notifier::FromEnvironment()),
        signals_(signals),
        log_(log),
        backoff_(timings_.first_backoff) {}

  corvane::Status Run(const StartResult& started) {
    node_id_ = started.NodeID;
    auto state = manager_.LoadState();
    if (!state || !*state) {
      (void)manager_.Stop();
      return Fail(state ? Error("VPN 状态记录已丢失") : state.error());
    }
    state_ = **state;
    state_.Supervisor = singbox::Supervision{.PID = ::getpid()};
    if (corvane::Status saved = manager_.saveState(state_); !saved) {
      (void)manager_.Stop();
      return saved;
    }
    notify(fmt::format("READY=1\nSTATUS=VPN 运行中，节点：{}", state_.NodeName));

    for (;;) {
      std::optional<std::string> failure = watch();
      if (!failure) return stop();
      log_ << *failure << "\n";
      const std::optional<corvane::Status> ended = recover(*failure);
      if (ended) return *ended;
    }
  }

 private:
  // Watches the running engine; the reason it failed, or nothing when a stop was asked for.
  std::optional<std::string> watch() {
    const auto started = Clock::now();
    auto next_health = started + timings_.health_interval;
    auto next_watchdog = started;
    bool stable = false;
    int failed_checks = 0;
    const std::string secret = singbox::ControllerSecret(state_.RuntimeConfigPath);
    for (;;) {
      auto now = Clock::now();
      if (now >= next_watchdog && notifier_.watchdog()) {
        notify("WATCHDOG=1");
        next_watchdog = now + *notifier_.watchdog() / 2;
      }
      const auto wake = notifier_.watchdog() ? std::min(next_health, next_watchdog) : next_health;
      if (signals_.StopRequested(wake - now)) return std::nullopt;
      if (!process::isProcessRunning(state_.PID)) {
        process::CollectIfChild(state_.PID);
        return "sing-box 已退出";
      }
      now = Clock::now();
      if (!stable && now - started >= timings_.stable_after) {
        stable = true;
        backoff_ = timings_.first_backoff;
        failed_restarts_ = 0;
      }
      if (now < next_health) continue;
      const Context ctx = Context::Background().WithTimeout(
          std::min<Duration>(timings_.health_interval, service_.RouteService->timeout));
      if (auto mode = singbox::GetMode(*service_.RouteService, ctx, secret); mode) {
        failed_checks = 0;
      } else if (++failed_checks >= timings_.health_failures) {
        EndEngine(state_.PID);
        return fmt::format("sing-box 控制接口连续 {} 次检查失败：{}", failed_checks,
                           mode.error().message());
      }
      next_health = Clock::now() + timings_.health_interval;
    }
  }

  // Restarts the engine after `failure`, with back-off, until it runs again (nothing), a stop
  // is asked for (success) or too many failures end the run (the error).
  std::optional<corvane::Status> recover(std::string failure) {
    for (;;) {
      const auto now = Clock::now();
      failures_.push_back(now);
      while (now - failures_.front() > timings_.failure_window) failures_.pop_front();
      if (std::cmp_greater_equal(failures_.size(), timings_.failures_to_give_up)) {
        return giveUp(failure);
      }
      notify(fmt::format("STATUS=sing-box 异常，正在重启：{}", failure));
      if (signals_.StopRequested(backoff_)) return stop();
      backoff_ = std::min(backoff_ * 2, timings_.max_backoff);

      if (corvane::Status restarted = restart(); restarted) {
        failed_restarts_ = 0;
        return std::nullopt;
      } else {
        failure = "重启失败：" + restarted.error().message();
      }
      log_ << failure << "\n";
      ++failed_restarts_;
    }
  }

  corvane::Status restart() {
    if (failed_restarts_ > 0 && failed_restarts_ % timings_.failed_restarts_before_refetch == 0) {
      CORVANE_TRY(refetch());
    }
    auto binary = manager_.BinaryPath();
    if (!binary) return std::unexpected(binary.error());
    CORVANE_TRY(manager_.CleanupReservedPorts(*binary));
    auto settings = service_.Settings.Load();
    if (!settings) return std::unexpected(settings.error());

    singbox::State next = state_;
    next.RouteMode = RouteOrDefault(settings->RouteMode);
    next.Supervisor->Restarts += 1;
    next.Supervisor->LastRestartAt = singbox::Timestamp::Now();
    CORVANE_TRY(manager_.Start(next.RuntimeConfigPath, next));
    auto recorded = manager_.LoadState();
    if (!recorded || !*recorded) return Fail("VPN 状态记录已丢失");
    state_ = **recorded;

    const std::string secret = singbox::ControllerSecret(state_.RuntimeConfigPath);
    if (auto st =
            singbox::WaitAndSetMode(*service_.RouteService, Context::Background().WithTimeout(6s),
                                  state_.RouteMode, 5s, secret);
        !st) {
      EndEngine(state_.PID);
      return Fail(Error::Wrap("路由模式设置失败：", st.error()));
    }
    log_ << fmt::format("sing-box 已重启（第 {} 次），PID：{}", state_.Supervisor->Restarts,
                        state_.PID)
         << "\n";
    notify(fmt::format("STATUS=VPN 运行中，节点：{}，已重启 {} 次", state_.NodeName,
                       state_.Supervisor->Restarts));
    return {};
  }

  // The service may have moved the node: its connection information is fetched and the runtime
  // configuration written again.
  corvane::Status refetch() {
    auto client = authenticatedClient(service_);
    if (!client) return std::unexpected(client.error());
    auto node =
        fetchNodeConfig(service_, *client, Context::Background().WithTimeout(20s), node_id_);
    if (!node) return std::unexpected(node.error());
    state_.RuntimeConfigPath = node->runtime_config;
    state_.NodeID = node->info.ID;
    state_.NodeName = node->info.Name;
    log_ << "已重新获取节点连接信息：" << state_.NodeName << "\n";
    return {};
  }

  corvane::Status stop() {
    notify("STOPPING=1");
    CORVANE_TRY(manager_.Stop());
    return {};
  }

  corvane::Status giveUp(const std::string& failure) {
    const std::string log = singboxLogTailForError(service_, kGiveUpLogLines);
    if (process::isProcessRunning(state_.PID)) EndEngine(state_.PID);
    (void)manager_.ClearState();
    std::string message = fmt::format(
        "VPN 在 {} 分钟内失败 {} 次，已停止守护：{}",
        std::chrono::duration_cast<std::chrono::minutes>(timings_.failure_window).count(),
        failures_.size(), failure);
    if (!log.empty()) message += "\nsing-box 日志：\n" + log;
    notify("STATUS=" + message.substr(0, message.find('\n')));
    return Fail(Error::WithPayload(std::move(message), ExitStatus{kSupervisorGaveUpStatus}));
  }

  void notify(const std::string& message) { (void)notifier_.Send(message); }

  const Service& service_;
  const singbox::ProcessManager manager_;
  const SupervisorTimings timings_;
  const notify::Notifier notifier_;
  StopSignals& signals_;
  std::ostream& log_;

  std::int64_t node_id_ = 0;
  singbox::State state_;
  Duration backoff_;
  int failed_restarts_ = 0;
  std::deque<Clock::time_point> failures_;
};

}  // namespace

SupervisorTimings SupervisorTimings::FromEnvironment() {
  SupervisorTimings timings;
  const char* text = std::getenv("CORVANE_RUN_TIME_SCALE");
  if (text == nullptr) return timings;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(scale > 0 && scale <= 1)) return timings;
  for (Duration* d : {&timings.health_interval, &timings.first_backoff, &timings.max_backoff,
                      &timings.stable_after, &timings.failure_window}) {
    *d = std::chrono::duration_cast<Duration>(*d * scale);
  }
  return timings;
}

bool isSupervisorRunning(const singbox::State& state) {
  if (!state.Supervisor || state.Supervisor->PID == ::getpid()) return false;
  process::RecordedProcess recorded{.pid = state.Supervisor->PID, .arguments = {{"run"}}};
  return process::isRecordedProcessRunning(recorded);
}

bool StopSupervisor(const singbox::State& state) {
  if (!isSupervisorRunning(state)) return false;
  const std::int64_t pid = state.Supervisor->PID;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  process::AwaitExitOrKill(pid, kSupervisorStopWait);
  return true;
}

corvane::Status RunSupervised(const Service& service, std::optional<std::int64_t> node_id,
                              const std::function<void(const StartResult&)>& started,
                              std::ostream& log) {
  StopSignals signals;
  // Engines it ended (a killed one is not waited for) must not linger as zombies.
  CORVANE_TRY(process::StartReapingReleasedChildren(200ms));
  auto recorded = ProcessManager(service).LoadState();
  if (recorded && *recorded && isSupervisorRunning(**recorded)) {
    return Fail(
        fmt::format("VPN 已由 corvane run 守护运行，PID：{}", (**recorded).Supervisor->PID));
  }
  auto result = Start(service, Context::Background().WithTimeout(20s), node_id);
  if (!result) return std::unexpected(result.error());
  started(*result);
  return Supervisor(service, signals, log).Run(*result);
}

}  // namespace corvane::app
