#include "device.h"

#include <algorithm>

namespace ostrak {

Device::Device(EventLoop& loop, std::string host, std::uint16_t port, LookupPool& pool)
    : loop_(loop), host_(std::move(host)), port_(port), name_(host_ + ":" + std::to_string(port_)),
      connection_(loop, pool) {
  connection_.onOpen = [this] { opened(); };
  connection_.onClosed = [this](const ClientError* e) { closed(e); };
  connection_.onBytes = [this](std::span<const std::uint8_t> b) { received(b); };
}

Device::~Device() {
  for (auto& p : pending_) loop_.cancel(p->timer);
  loop_.cancel(deadlineTimer_);
}

void Device::connect() {
  passedOver_ += framer_.stats().dropped + framer_.stats().skippedBytes;
  framer_.reset();
  connection_.open(host_, port_);
}

void Device::close() {
  connection_.close();
  failAll("the connection was closed");
}

void Device::opened() {
  // Always the first record on a connection.
  const auto options = toBytes(makeOptions());
  if (onSend) onSend(options);
  if (connection_.send(options)) bytesOut_ += options.size();
  // By index: a command sent from onSend joins the list.
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (!pending_[i]->sent && connection_.isOpen()) sendPending(*pending_[i]);
  if (onOpen && connection_.isOpen()) onOpen();
}

void Device::closed(const ClientError* error) {
  if (!error) {
    failAll("the connection was closed");
    return;
  }
  failAll(error->plain(), error->endedByPeer());
  if (onFailed) onFailed(*error);
}

void Device::received(std::span<const std::uint8_t> bytes) {
  bytesIn_ += bytes.size();
  const FramerStats before = framer_.stats();
  const auto now = loop_.now();  // one reading for the records of one receive
  framer_.feed(bytes, [this, now](const ReceivedRecord& r) {
    state_.apply(r);
    if (onRecord) onRecord(r);
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const auto& p) { return p->sent && p->command.answeredBy(r); });
    if (it == pending_.end()) return;
    Answer a;
    a.ok = true;
    a.sent = true;
    a.record = r;
    a.state = state_;
    a.roundTrip = now - (*it)->sentAt;
    finish((*it)->id, std::move(a));
  });
  const FramerStats& after = framer_.stats();
  if (onPassedOver && (after.skipped != before.skipped || after.dropped != before.dropped)) {
    FramerStats d;
    d.skipped = after.skipped - before.skipped;
    d.unframeable = after.unframeable - before.unframeable;
    d.dropped = after.dropped - before.dropped;
    onPassedOver(d);
  }
}

void Device::request(const Command& command, std::chrono::milliseconds timeout,
                     std::function<void(const Answer&)> done) {
  // A spare from an earlier command if there is one: a tick's commands cost
  // no allocation.
  std::unique_ptr<Pending> slot;
  if (spare_.empty()) {
    slot = std::make_unique<Pending>();
  } else {
    slot = std::move(spare_.back());
    spare_.pop_back();
  }
  *slot = Pending{nextId_++, command, timeout, std::move(done)};
  Pending& p = *slot;
  pending_.push_back(std::move(slot));
  const auto s = connection_.state();
  if (s == Connection::State::Open) {
    sendPending(p);
  } else if (s != Connection::State::Resolving && s != Connection::State::Connecting) {
    const std::uint64_t id = p.id;
    p.timer = loop_.after(std::chrono::milliseconds(0), [this, id] {
      Answer a;
      a.error = "not connected";
      finish(id, std::move(a));
    });
  }
}

void Device::sendPending(Pending& p) {
  // Into the device's own buffer, taken for this call (a command sent from
  // onSend makes its own) and given back with its room: a tick's requests
  // cost no allocation.
  std::vector<std::uint8_t> bytes = std::move(sendBuffer_);
  bytes.clear();
  p.command.appendBytes(bytes);
  struct GiveBack {
    std::vector<std::uint8_t>& from;
    std::vector<std::uint8_t>& to;
    ~GiveBack() { to = std::move(from); }
  } giveBack{bytes, sendBuffer_};
  if (onSend) {
    // One call per record, as they go out.
    std::size_t at = 0;
    while (at + kHeaderSize <= bytes.size()) {
      const std::size_t len = decodeHeader(std::span(bytes).subspan(at, kHeaderSize)).record_length;
      onSend(std::span(bytes).subspan(at, len));
      at += len;
    }
  }
  const std::uint64_t id = p.id;
  if (!connection_.send(bytes)) {
    p.timer = loop_.after(std::chrono::milliseconds(0), [this, id] {
      Answer a;
      a.error = "the send queue is full";
      finish(id, std::move(a));
    });
    return;
  }
  p.sent = true;
  p.sentAt = held_ ? heldAt_ : loop_.now();  // the requests of one write share it
  p.deadline = p.sentAt + p.timeout;
  bytesOut_ += bytes.size();
  armDeadline(p.deadline);
}

void Device::armDeadline(Clock::time_point at) {
  if (deadlineTimer_ != 0 && deadlineAt_ <= at) return;  // runs early enough already
  loop_.cancel(deadlineTimer_);
  deadlineAt_ = at;
  deadlineTimer_ = loop_.at(at, [this] {
    deadlineTimer_ = 0;
    deadlinePassed();
  });
}

void Device::deadlinePassed() {
  // Those due, in order; a `done` may send new requests (which set the
  // timer for themselves) or close the device.
  const auto now = loop_.now();
  std::vector<std::uint64_t> due;
  for (const auto& p : pending_)
    if (p->sent && p->deadline <= now) due.push_back(p->id);
  for (const std::uint64_t id : due) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& q) { return q->id == id; });
    if (it == pending_.end()) continue;
    Answer a;
    a.sent = true;
    a.timedOut = true;
    a.error = "no " + std::string((*it)->command.awaited()) + " within " + std::to_string((*it)->timeout.count()) + " ms";
    a.state = state_;
    finish(id, std::move(a));
  }
  for (const auto& p : pending_)
    if (p->sent) armDeadline(p->deadline);
}

void Device::finish(std::uint64_t id, Answer answer) {
  const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->id == id; });
  if (it == pending_.end()) return;
  loop_.cancel((*it)->timer);
  auto done = std::move((*it)->done);
  (*it)->done = nullptr;
  if (spare_.size() < kSpares) spare_.push_back(std::move(*it));
  pending_.erase(it);
  if (done) done(answer);
}

void Device::failAll(const std::string& error, bool endedByDevice) {
  // Answered in order; a `done` may add new commands, which stay.
  std::vector<std::uint64_t> ids;
  for (const auto& p : pending_) ids.push_back(p->id);
  for (const std::uint64_t id : ids) {
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p->id == id; });
    if (it == pending_.end()) continue;
    Answer a;
    a.sent = (*it)->sent;
    a.endedByDevice = endedByDevice;
    a.error = error;
    a.state = state_;
    finish(id, std::move(a));
  }
}

}  // namespace ostrak
