// The nftables backend's netlink side: one socket to nf_tables for the
// listings and the element writes (libnftnl and libmnl), and libnftables for
// the structure commands, which are JSON made of constants.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"

namespace qv::blocker {

namespace {

// Dumps and answers are read into this much at a time: the kernel fills each
// dump part up to what the reader takes, and every new part of a set dump
// walks the set again from its start, so small reads make a large set's
// listing much slower.
constexpr size_t kRecvBuffer = 1 << 20;
// The socket's receive queue, raised where root may.
constexpr int kRecvQueue = 8 << 20;
// A kernel that does not answer a request within this long is taken as gone.
constexpr time_t kAnswerTimeoutSec = 60;
// Room for one request, or for the headers around a message's elements.
constexpr size_t kMsgRoom = 8192;

// Listings that other programs' changes keep interrupting are started again
// this many times in all before the interruption is reported.
constexpr int kDumpAttempts = 12;

// Ranges per element message. The element list of one message is one
// netlink attribute whose length field has 16 bits: 1,000 IPv4 ranges take
// about 40 KiB of it and 500 IPv6 ranges about 32 KiB; a list that outgrows
// 64 KiB wraps its length and the kernel may accept the message and add
// nothing.
size_t rangesPerMessage(int keyLen) { return keyLen == 4 ? 1000 : 500; }
// An upper bound of one element's bytes in a message: the element, key and
// value headers, the flags attribute and the key with its padding.
size_t elementBytes(int keyLen) { return static_cast<size_t>(keyLen) + 28; }
// An upper bound of the messages that carry n elements.
size_t messagesBytes(int keyLen, size_t n) {
  const size_t perMsg = rangesPerMessage(keyLen) * 2;
  return (n + perMsg - 1) / perMsg * kMsgRoom + n * elementBytes(keyLen);
}

Error errnoError(std::string_view what, int err) {
  return kernelError(fmt::format("{}: {}", what, std::strerror(err)), err);
}

struct nftnlFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
  void operator()(nftnl_set_elems_iter* i) const { nftnl_set_elems_iter_destroy(i); }
};
template <typename T>
using nftnlPtr = std::unique_ptr<T, nftnlFree>;

// A set object naming the family's set, for request payloads.
nftnlPtr<nftnl_set> namedSet(const nftFamily& f) {
  nftnlPtr<nftnl_set> s(nftnl_set_alloc());
  if (!s) return s;
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, std::string(kNftTable).c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, std::string(kNftSet).c_str());
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, f.tableFamily);
  return s;
}

int tableCb(const nlmsghdr* nlh, void* data) {
  auto* names = static_cast<std::vector<std::string>*>(data);
  nftnlPtr<nftnl_table> t(nftnl_table_alloc());
  if (!t || nftnl_table_nlmsg_parse(nlh, t.get()) < 0) return MNL_CB_ERROR;
  if (const char* n = nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME)) names->emplace_back(n);
  return MNL_CB_OK;
}

int setCb(const nlmsghdr* nlh, void* data) {
  auto* set = static_cast<nftSet*>(data);
  nftnlPtr<nftnl_set> s(nftnl_set_alloc());
  if (!s || nftnl_set_nlmsg_parse(nlh, s.get()) < 0) return MNL_CB_ERROR;
  set->keyLen = static_cast<int>(nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_LEN));
  return MNL_CB_OK;
}

int ruleCb(const nlmsghdr* nlh, void* data) {
  auto* count = static_cast<size_t*>(data);
  nftnlPtr<nftnl_rule> r(nftnl_rule_alloc());
  if (!r || nftnl_rule_nlmsg_parse(nlh, r.get()) < 0) return MNL_CB_ERROR;
  const char* table = nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE);
  const char* chain = nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN);
  if (table && chain && kNftTable == table && kNftChain == chain) ++*count;
  return MNL_CB_OK;
}

int elemCb(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<nftElement>*>(data);
  nftnlPtr<nftnl_set> s(nftnl_set_alloc());
  if (!s || nftnl_set_elems_nlmsg_parse(nlh, s.get()) < 0) return MNL_CB_ERROR;
  nftnlPtr<nftnl_set_elems_iter> it(nftnl_set_elems_iter_create(s.get()));
  if (!it) return MNL_CB_ERROR;
  for (nftnl_set_elem* e = nftnl_set_elems_iter_next(it.get()); e; e = nftnl_set_elems_iter_next(it.get())) {
    nftElement el;
    uint32_t len = 0;
    const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len);
    if (key && len <= el.key.size()) {
      std::memcpy(el.key.data(), key, len);
      el.len = static_cast<uint8_t>(len);
    }
    if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS)) {
      el.end = (nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS) & NFT_SET_ELEM_INTERVAL_END) != 0;
    }
    out->push_back(el);
  }
  return MNL_CB_OK;
}

}  // namespace

// The attributes go straight into the buffer, in the layout libnftnl gives
// them (the set name, the table, then one nest per element numbered from 1
// holding the flags and the key), without one allocation per element.
void appendElementMessages(std::vector<char>& buf, size_t& off, uint16_t type, const nftFamily& f,
                           std::span<const nftElement> elems, uint32_t& seq, uint16_t flags) {
  const size_t perMsg = rangesPerMessage(f.keyLen) * 2;
  const std::string set(kNftSet), table(kNftTable);
  for (size_t i = 0; i < elems.size(); i += perMsg) {
    const size_t n = std::min(perMsg, elems.size() - i);
    const size_t bound = kMsgRoom + n * elementBytes(f.keyLen);
    if (buf.size() < off + bound) buf.resize(std::max(buf.size() * 2, off + bound));
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data() + off, type, f.tableFamily, flags, seq++);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set.c_str());
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
    nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
    for (size_t k = 0; k < n; ++k) {
      const nftElement& e = elems[i + k];
      nlattr* one = mnl_attr_nest_start(nlh, static_cast<uint16_t>(k + 1));
      if (e.end) mnl_attr_put_u32(nlh, NFTA_SET_ELEM_FLAGS, htonl(NFT_SET_ELEM_INTERVAL_END));
      nlattr* key = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
      mnl_attr_put(nlh, NFTA_DATA_VALUE, e.len, e.key.data());
      mnl_attr_nest_end(nlh, key);
      mnl_attr_nest_end(nlh, one);
    }
    mnl_attr_nest_end(nlh, list);
    off += MNL_ALIGN(nlh->nlmsg_len);
  }
}

const nftFamily kNftIPv4{NFPROTO_IPV4, "ip", "ipv4_addr", 7, 4, 12, 4, "IPv4", kIPv4};
const nftFamily kNftIPv6{NFPROTO_IPV6, "ip6", "ipv6_addr", 8, 16, 8, 16, "IPv6", kIPv6};

Result<nftConn> nftConn::Open() {
  nftConn c;
  c.nl_ = mnl_socket_open(NETLINK_NETFILTER);
  if (!c.nl_) return std::unexpected(errnoError("netlink socket", errno));
  if (mnl_socket_bind(c.nl_, 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(errnoError("netlink bind", errno));
  c.portid_ = mnl_socket_get_portid(c.nl_);
  c.seq_ = static_cast<uint32_t>(time(nullptr));
  const int fd = mnl_socket_get_fd(c.nl_);
  // Answers carry no copy of the request they answer.
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  int queue = kRecvQueue;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  }
  timeval tv{.tv_sec = kAnswerTimeoutSec, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

nftConn::nftConn(nftConn&& o) noexcept : nl_(o.nl_), portid_(o.portid_), seq_(o.seq_) { o.nl_ = nullptr; }

nftConn& nftConn::operator=(nftConn&& o) noexcept {
  if (this != &o) {
    if (nl_) mnl_socket_close(nl_);
    nl_ = std::exchange(o.nl_, nullptr);
    portid_ = o.portid_;
    seq_ = o.seq_;
  }
  return *this;
}

nftConn::~nftConn() {
  if (nl_) mnl_socket_close(nl_);
}

qv::Status nftConn::request(std::vector<char>& msg, int (*cb)(const nlmsghdr*, void*), void* data) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return std::unexpected(errnoError("netlink send", errno));
  std::vector<char> buf(kRecvBuffer);
  // A dump that another program's change interrupted is read to its end and
  // its parts dropped, so the socket holds nothing of it afterwards.
  bool interrupted = false;
  std::optional<Error> cbErr;
  auto finish = [&]() -> qv::Status {
    if (interrupted) return Fail(kDumpInterrupted);
    if (cbErr) return std::unexpected(*cbErr);
    return {};
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("netlink receive", errno));
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
      // What is left of an earlier request's answer is not ours.
      if (!mnl_nlmsg_seq_ok(m, seq) || !mnl_nlmsg_portid_ok(m, portid_)) continue;
      if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (m->nlmsg_type == NLMSG_DONE) {
        if (m->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
          const int err = *static_cast<const int*>(mnl_nlmsg_get_payload(m));
          if (err < 0 && !interrupted) return std::unexpected(errnoError("netlink answer", -err));
        }
        return finish();
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return std::unexpected(errnoError("netlink answer", EBADMSG));
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
        if (e->error != 0) return std::unexpected(errnoError("netlink answer", -e->error));
        return finish();  // the acknowledgement ends a request that is not a dump
      }
      if (m->nlmsg_type < NLMSG_MIN_TYPE || interrupted || cbErr) continue;
      if (cb(m, data) < MNL_CB_OK) cbErr = errnoError("netlink answer", EBADMSG);
    }
  }
}

qv::Status nftConn::dump(std::vector<char>& msg, int (*cb)(const nlmsghdr*, void*), void* data,
                         const std::function<void()>& restart) {
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  for (int attempt = 1;; ++attempt) {
    restart();
    nlh->nlmsg_seq = ++seq_;
    auto st = request(msg, cb, data);
    if (st || !Is(st.error(), kDumpInterrupted) || attempt == kDumpAttempts) return st;
    // Another program is changing nf_tables right now: give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2 << attempt, 100)));
  }
}

Result<std::vector<std::string>> nftConn::listTables(uint16_t family) {
  std::vector<char> msg(kMsgRoom);
  nftnl_nlmsg_build_hdr(msg.data(), NFT_MSG_GETTABLE, family, NLM_F_DUMP, 0);
  std::vector<std::string> names;
  if (auto st = dump(msg, tableCb, &names, [&] { names.clear(); }); !st) return std::unexpected(st.error());
  return names;
}

Result<nftSet> nftConn::getSet(const nftFamily& f) {
  std::vector<char> msg(kMsgRoom);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(msg.data(), NFT_MSG_GETSET, f.tableFamily, NLM_F_ACK, ++seq_);
  auto s = namedSet(f);
  if (!s) return Fail("out of memory");
  nftnl_set_nlmsg_build_payload(nlh, s.get());
  nftSet set;
  if (auto st = request(msg, setCb, &set); !st) return std::unexpected(st.error());
  if (set.keyLen != 4 && set.keyLen != 16) return Failf("set {} has keys of {} bytes", kNftSet, set.keyLen);
  return set;
}

Result<size_t> nftConn::countRules(const nftFamily& f) {
  std::vector<char> msg(kMsgRoom);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(msg.data(), NFT_MSG_GETRULE, f.tableFamily, NLM_F_DUMP, 0);
  nftnlPtr<nftnl_rule> r(nftnl_rule_alloc());
  if (!r) return Fail("out of memory");
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, std::string(kNftTable).c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, std::string(kNftChain).c_str());
  nftnl_rule_nlmsg_build_payload(nlh, r.get());
  size_t count = 0;
  if (auto st = dump(msg, ruleCb, &count, [&] { count = 0; }); !st) return std::unexpected(st.error());
  return count;
}

Result<std::vector<nftElement>> nftConn::listElements(const nftFamily& f) {
  std::vector<char> msg(kMsgRoom);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(msg.data(), NFT_MSG_GETSETELEM, f.tableFamily, NLM_F_DUMP, 0);
  auto s = namedSet(f);
  if (!s) return Fail("out of memory");
  nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
  std::vector<nftElement> out;
  if (auto st = dump(msg, elemCb, &out, [&] { out.clear(); }); !st) return std::unexpected(st.error());
  return out;
}

qv::Status nftConn::commitElements(const nftFamily& f, std::span<const nftElement> dels,
                                   std::span<const nftElement> adds) {
  if (dels.empty() && adds.empty()) return {};
  std::vector<char> buf(3 * kMsgRoom + messagesBytes(f.keyLen, dels.size()) + messagesBytes(f.keyLen, adds.size()));
  size_t off = 0;
  nlmsghdr* begin = nftnl_batch_begin(buf.data(), seq_++);
  off += MNL_ALIGN(begin->nlmsg_len);
  // The kernel answers a message without the ack flag only when it fails;
  // the last one asks for an answer either way, so the batch's end is seen.
  appendElementMessages(buf, off, NFT_MSG_DELSETELEM, f, dels, seq_, 0);
  appendElementMessages(buf, off, NFT_MSG_NEWSETELEM, f, adds, seq_, NLM_F_CREATE);
  auto* last = reinterpret_cast<nlmsghdr*>(buf.data());
  for (size_t at = 0; at < off; at += MNL_ALIGN(reinterpret_cast<nlmsghdr*>(buf.data() + at)->nlmsg_len)) {
    last = reinterpret_cast<nlmsghdr*>(buf.data() + at);
  }
  last->nlmsg_flags |= NLM_F_ACK;
  const uint32_t lastSeq = last->nlmsg_seq;
  if (buf.size() < off + kMsgRoom) buf.resize(off + kMsgRoom);
  nlmsghdr* end = nftnl_batch_end(buf.data() + off, seq_++);
  off += MNL_ALIGN(end->nlmsg_len);

  // One message of many megabytes needs a send buffer that holds it.
  const int fd = mnl_socket_get_fd(nl_);
  int sndbuf = 0;
  socklen_t sl = sizeof sndbuf;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sl) == 0 && static_cast<size_t>(sndbuf) < off + 4096) {
    const int want = static_cast<int>(std::min<size_t>(off + 4096, INT32_MAX / 2));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
  }
  if (mnl_socket_sendto(nl_, buf.data(), off) < 0) return std::unexpected(errnoError("netlink send", errno));

  // nf_tables handles the batch while it is being sent, so every answer is
  // queued by now.
  std::vector<char> in(kRecvBuffer);
  int firstErr = 0;
  bool lastSeen = false;
  for (;;) {
    const ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(errnoError("netlink receive", errno));
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(in.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (e->error != 0 && firstErr == 0) firstErr = -e->error;
      if (nlh->nlmsg_seq == lastSeq) lastSeen = true;
    }
  }
  if (firstErr != 0) return std::unexpected(kernelError(std::strerror(firstErr), firstErr));
  if (!lastSeen) return Fail("nf_tables did not acknowledge the batch");
  return {};
}

qv::Status runNftJSON(const std::string& json) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return Fail("libnftables: cannot create a context");
  // Read the commands as JSON, and keep whatever libnftables prints in memory.
  nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0) {
    return Fail("libnftables: cannot buffer its output");
  }
  if (nft_run_cmd_from_buffer(ctx.get(), json.c_str()) == 0) return {};
  const char* err = nft_ctx_get_error_buffer(ctx.get());
  std::string_view text = TrimSpace(err ? err : "");
  text = TrimSpace(text.substr(0, text.find('\n')));
  // Drop the position in the command list that libnftables puts first.
  if (auto at = text.find("Error: "); at != std::string_view::npos) text = text.substr(at + 7);
  if (text.empty()) return Fail("libnftables refused the command");
  return Fail(std::string(text));
}

}  // namespace qv::blocker
