// One of a pair of bridge instances, only one of them active: the role,
// agreed through the broker that both already share (no port between them).
// The README's "A standby bridge" section has the states, the messages and
// why two instances never act at once; in short:
//
//   P = B/bridge/standby/G (B the base topic, G the group)
//   P/member/I  retained, each instance's presence: its priority, preempt,
//               role and session (a number of this process); its will
//               deletes it.
//   P/beat/I    every beat (250 ms), not retained: the instance is alive.
//               An instance hears its own beats back: the broker has it.
//   P/active    retained, the one record of the active instance: instance,
//               session, epoch (only ever grows), and "handover" when the
//               last active named its successor.
//
// The active acts (polls, publishes, commands) only while it has heard its
// own beat back within the lease (1.5 s), checked before anything else
// each time the loop wakes, so an instance that was frozen or cut off
// stops before it could act on a stale belief; it then leaves (the program
// starts again in its process, as a standby). A
// standby takes over only when the active's beats have been silent for the
// takeover time (3 s, longer than the lease) or the active named it; it
// claims with the next epoch and is active when, for the settle time, no
// better claim came (a higher epoch; at one epoch, the higher priority,
// then the lower instance name).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "config/config.h"
#include "event_loop.h"
#include "plant.h"

namespace ostrak::bridge {

struct StandbyTimes {
  std::chrono::milliseconds beat{250};
  std::chrono::milliseconds lease{1500};     // the active acts only this long after its last beat came back
  std::chrono::milliseconds takeover{3000};  // the active's beats silent this long: it is gone
  std::chrono::milliseconds startup{2000};   // at start, heard for this long before any claim
  std::chrono::milliseconds settle{800};     // a claim stands when no better came for this long
};

class StandbyCoordinator final : public FaceStatus {
 public:
  enum class Role { Starting, Standby, Claiming, Active, Leaving };
  using Clock = std::chrono::steady_clock;

  StandbyCoordinator(EventLoop& loop, Broker& broker, const StandbyConfig& config, const std::string& baseTopic,
                     StandbyTimes times = {});
  ~StandbyCoordinator() override;
  StandbyCoordinator(const StandbyCoordinator&) = delete;
  StandbyCoordinator& operator=(const StandbyCoordinator&) = delete;

  // Told once when this instance becomes the active one (the epoch it holds).
  std::function<void(std::uint64_t epoch)> onActive;
  // Told once when an active instance must stop at once: its lease ran
  // out, or another instance holds a newer epoch. Nothing may be written to
  // a device or published after this; the caller starts its program again.
  std::function<void(const std::string& why)> onLost;
  std::function<void(const std::string& line)> log;

  // Sets the will and starts beating; the broker is started by the caller.
  void start();
  // The check made before anything else each time the loop wakes: an
  // active instance whose lease ran out is lost (onLost) here.
  void check();
  // Whether this instance may act now: active, and its lease fresh.
  bool acting() const;
  Role role() const { return role_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t takeovers() const { return takeovers_; }

  // A planned stop of the active instance: when a standby is there (beating,
  // not leaving), `stopActing` is called (every device connection closed,
  // the faces quiet), then the best standby is named the successor at the
  // next epoch, and true returned; else false, and nothing changes (the
  // caller stops as without a standby).
  bool handOver(const std::function<void()>& stopActing);
  // An instance with preempt that is preferred over this active one and
  // stands by now: the active hands over to it.
  std::optional<std::string> preferred() const;
  // Deletes this instance's presence and disconnects cleanly (bounded).
  void leave(std::chrono::milliseconds limit);

  // A number the pair shares through the active record (Sparkplug's bdSeq):
  // the active sets it, and the one that takes over reads the last one.
  void share(std::uint64_t value);
  std::optional<std::uint64_t> shared() const { return shared_; }

  // FaceStatus: ostrak_standby_*; not ready while not active ("standby").
  void metrics(std::vector<MetricFamily>& out) const override;
  std::string notReady() const override;

  // The topics, for tests and --check.
  static std::string prefix(const std::string& baseTopic, const StandbyConfig& c);
  // What --check prints of the role ("" without [standby]).
  static std::string describe(const Config& c);

 private:
  struct Member {
    int priority = 0;
    bool preempt = false;
    std::string role;
    std::uint64_t session = 0;
    std::optional<Clock::time_point> lastBeat;
  };
  struct Record {
    std::string instance;
    std::uint64_t session = 0, epoch = 0;
    int priority = 0;
    bool handover = false;
    std::optional<std::uint64_t> shared;
  };
  void publishRecord(const Record& r);
  void onMessage(std::string_view topic, std::string_view payload);
  void beat();
  void decide();
  void claim();
  void becomeActive();
  void lose(const std::string& why);
  void publishMember();
  bool alive(const std::string& instance, Clock::time_point now, std::chrono::milliseconds within) const;
  // Whether (priority a, name a) is preferred over (priority b, name b).
  static bool better(int pa, const std::string& a, int pb, const std::string& b);
  static std::string roleName(Role r);

  EventLoop& loop_;
  Broker& broker_;
  StandbyConfig config_;
  StandbyTimes times_;
  std::string prefix_;
  std::uint64_t session_;
  Role role_ = Role::Starting;
  Clock::time_point startedAt_{};
  Clock::time_point claimedAt_{};
  std::optional<Clock::time_point> echo_;  // when the last beat that came back was sent
  std::uint64_t epoch_ = 0;                // the epoch this instance claimed or holds
  std::uint64_t highest_ = 0;              // the highest epoch seen
  std::optional<Record> record_;           // P/active as last heard
  Clock::time_point recordAt_{};           // when it came: its holder gets the takeover time to be heard
  std::map<std::string, Member, std::less<>> members_;
  std::uint64_t takeovers_ = 0;
  std::optional<std::uint64_t> shared_;  // the last shared value heard, or ours
  EventLoop::TimerId beatTimer_ = 0;
  bool lost_ = false;
};

}  // namespace ostrak::bridge
