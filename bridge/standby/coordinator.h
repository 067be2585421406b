// One of a pair of bridge instances, only one of them active: the role,
// agreed through the broker that both already share (no port between them).
// docs/standby.md has the states, the messages and
// why two instances never act at once; in short:
//
//   P = B/bridge/standby/G (B the base topic, G the group)
//   P/member/I  retained, each instance's presence: its priority, preempt,
//               role, session (a number of this process) and page; its
//               will deletes it.
//   P/beat/I    every beat (250 ms), not retained: the instance is alive.
//               An instance hears its own beats back: the broker has it.
//   P/active    retained, the one record of the active instance: instance,
//               session, epoch (only ever grows), and "handover" when the
//               last active named its successor.
//
// THE RULE (the one place it is decided: acting() and onRecord()). An
// instance acts (commands, publishing, device connections) only while
//   - it is active (it claimed, or was handed the role),
//   - its lease is fresh: a beat it sent came back within the lease
//     (1.5 s), checked before anything else each time the loop wakes, and
//   - the last record it heard on P/active names it: its instance, its
//     session and its epoch.
// A record that names anyone else, whatever its epoch or flags, heard
// after its own, ends its active role at once (it starts again as the
// standby). No message is trusted to be honest: a forged or stale record
// can at worst cause a failover, never two active instances.
//
// A standby takes over only when the holder of the last record it heard
// (also a deleted one) has been silent for the takeover time (3 s, longer
// than the lease), or when a handover names it and the instance that held
// the role has let go (its presence gone or renewed, or silent as long).
// It claims with the next epoch and is active when, for the settle time,
// no better claim came (a higher epoch; at one epoch, the higher
// priority, then the lower instance name). A message on a role topic over
// 4 KiB is refused unread, an epoch more than 2^32 above the highest seen
// is refused.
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
#include "core/face_status.h"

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
  // A role message larger than this is refused unread.
  static constexpr std::size_t kMaxMessage = 4096;
  // An epoch more than this above the highest seen is refused: it would
  // bring the next claim near the end of the numbers.
  static constexpr std::uint64_t kEpochMargin = std::uint64_t{1} << 32;

  StandbyCoordinator(EventLoop& loop, Broker& broker, const StandbyConfig& config, const std::string& baseTopic,
                     StandbyTimes times = {});
  ~StandbyCoordinator() override;
  StandbyCoordinator(const StandbyCoordinator&) = delete;
  StandbyCoordinator& operator=(const StandbyCoordinator&) = delete;

  // Told once when this instance becomes the active one (the epoch it holds).
  std::function<void(std::uint64_t epoch)> onActive;
  // Told once when an active instance must stop at once: its lease ran
  // out, or a record names another. Nothing may be written to a device or
  // published after this; the caller starts its program again and logs
  // the one line of it (`why` names both instances and the reason).
  std::function<void(const std::string& why)> onLost;
  // Told while this instance is active and an instance with preempt that
  // is preferred over it stands by (see preferred()): as soon as its
  // presence or beat says so, or this one becomes active beside it; again
  // on each of its beats while it lasts.
  std::function<void(const std::string& instance)> onPreferred;
  // Every change of role, one line each.
  std::function<void(const std::string& line)> log;
  // Complaints that may come in floods (refused messages), summarised by
  // kind; `log` when unset.
  std::function<void(const std::string& kind, const std::string& line)> logLimited;

  // Sets the will and starts beating; the broker is started by the caller.
  void start();
  // The check made before anything else each time the loop wakes: an
  // active instance whose lease ran out is lost (onLost) here.
  void check();
  // Whether this instance may act now (THE RULE above).
  bool acting() const;
  Role role() const { return role_; }
  std::uint64_t epoch() const { return epoch_; }
  // The epoch of the record in force (the last heard, while it stands).
  std::uint64_t epochInForce() const;
  std::uint64_t takeovers() const { return takeovers_; }
  std::uint64_t refused() const { return refused_; }

  // A planned stop of the active instance: when a standby is there (beating,
  // not leaving), `stopActing` is called (every device connection closed,
  // the faces quiet), then the best standby is named the successor at the
  // next epoch, and true returned; else false, and nothing changes (the
  // caller stops as without a standby).
  bool handOver(const std::function<void()>& stopActing);
  // An instance with preempt that is preferred over this active one and
  // stands by now: the active hands over to it.
  std::optional<std::string> preferred() const;
  // Deletes this instance's presence (and, with `clearRecord`, the active
  // record: the last instance of the group stops) and disconnects cleanly
  // (bounded).
  void leave(std::chrono::milliseconds limit, bool clearRecord = false);

  // A number the pair shares through the active record (Sparkplug's bdSeq):
  // the active sets it, and the one that takes over reads the last one.
  void share(std::uint64_t value);
  std::optional<std::uint64_t> shared() const { return shared_; }

  // The active instance as a standby knows it (its record's holder, beating
  // within the takeover time) and its page when it gave one.
  struct Peer {
    std::string instance, pageUrl;
  };
  std::optional<Peer> activePeer() const;

  // FaceStatus: ostrak_standby_*; not ready while not active: "standby",
  // then "active: I" and "page: URL" lines when the active one is known.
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
    std::string role;                   // empty: its presence is gone
    std::uint64_t presenceSession = 0;  // of its presence; 0 while gone
    std::uint64_t beatSession = 0;      // of its last beat
    std::string pageUrl;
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
  void onRecord(std::string_view payload, Clock::time_point now);
  void notARecord();
  bool sane(std::uint64_t epoch, const std::string& what);
  void beat();
  void decide();
  void claim(const std::string& why);
  void becomeActive(const std::string& why);
  void lose(const std::string& why);
  void publishMember();
  void say(const std::string& line) const;
  void complain(const std::string& kind, const std::string& line) const;
  bool names(const Record& r) const;
  bool alive(const std::string& instance, Clock::time_point now, std::chrono::milliseconds within) const;
  // When the holder of the last record was last heard (its record or its
  // beats of the record's session).
  Clock::time_point holderHeard() const;
  // Whether the instance that held the role before a handover has let go.
  bool letGo(const Record& before, Clock::time_point now, std::string& how) const;
  std::string silence(const std::string& instance, Clock::time_point now) const;
  void offerBack();  // onPreferred, when preferred() names one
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
  // P/active as last heard; kept when it is deleted (its holder is still
  // the one whose silence a takeover waits for).
  std::optional<Record> record_;
  bool recordGone_ = false;
  Clock::time_point recordAt_{};  // when it came: its holder gets the takeover time to be heard
  // A handover naming this instance, and the record it replaced: taken once
  // that record's holder has let go.
  std::optional<Record> handoverFrom_;
  bool ours_ = false;       // the last record heard names this instance (THE RULE)
  bool ownHeard_ = false;   // the active's own record came back since it became active
  std::map<std::string, Member, std::less<>> members_;
  std::uint64_t takeovers_ = 0;
  std::uint64_t refused_ = 0;
  std::optional<std::uint64_t> shared_;  // the last shared value heard, or ours
  EventLoop::TimerId beatTimer_ = 0;
  bool lost_ = false;
};

}  // namespace ostrak::bridge
