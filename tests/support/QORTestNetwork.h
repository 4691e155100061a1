// Several machines on one: a network namespace for each host, each joined
// by a veth pair to a bridge in a namespace of the network's own, with a
// private address (10.77.0.0/24) on its end. Nothing of it reaches the
// machine's own network, and the machine's own namespaces are not changed.
//
//   QORTestNetwork net("qortyx-machines", {"store", "a", "b"});
//   if (!net.Unavailable().empty()) GTEST_SKIP() << net.Unavailable();
//   ASSERT_TRUE(net.Ready()) << net.Error();
//   QORRunProgram(net.On("a", {"QOR_HOME=/tmp/..."}, {"/usr/bin/qortyx", "list"}));
//   net.Cut("a", net.Address("store"), 5432);   // nftables, in a's namespace
//
// The namespaces are named PREFIX-PID-N (N a counter of the process), so
// that two runs never share one. The destructor ends every process still in
// them and removes them, whatever the test did; a construction first removes
// those of the same prefix that a process now gone left behind (a test that
// was killed).
//
// Needs root, or CAP_SYS_ADMIN and CAP_NET_ADMIN, and iproute2's ip; Cut
// needs nftables' nft.
//
// Thread safety: one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class QORTestNetwork {
 public:
  QORTestNetwork(const std::string& prefix, const std::vector<std::string>& hosts);
  ~QORTestNetwork();
  QORTestNetwork(const QORTestNetwork&) = delete;
  QORTestNetwork& operator=(const QORTestNetwork&) = delete;

  // Why no network could be made on this machine (not root, no
  // CAP_NET_ADMIN, no ip), "" when it could: a test skips on that.
  const std::string& Unavailable() const { return _unavailable; }
  // Whether every host is up; else Error() says what failed.
  bool Ready() const { return _ready; }
  const std::string& Error() const { return _error; }

  // The namespace of "host" (a name under /run/netns) and its address.
  std::string Namespace(const std::string& host) const;
  std::string Address(const std::string& host) const;

  // An argv that runs "argv" on "host" with exactly the environment "env"
  // ("NAME=value" each): ip netns exec, then env -i.
  std::vector<std::string> On(const std::string& host, const std::vector<std::string>& env,
                              const std::vector<std::string>& argv) const;
  // Runs "action" on a thread of this process that has joined the
  // namespace of "host" (its sockets are that host's), and waits for it.
  // False when the namespace could not be joined.
  bool RunOn(const std::string& host, const std::function<void()>& action) const;
  // Whether a TCP connection from "host" to "address":"port" is taken
  // within "seconds", trying again as long as it is refused.
  bool WaitForPort(const std::string& host, const std::string& address, int port,
                   double seconds) const;

  // Drops, with nftables in the namespace of "host", every TCP packet from
  // it to "address":"port", and every packet back: as a network that was
  // cut, nothing is refused, nothing arrives. Mend() takes the rule away.
  bool Cut(const std::string& host, const std::string& address, int port);
  bool Mend(const std::string& host);

 private:
  bool Make(const std::vector<std::string>& hosts);
  bool Ip(const std::vector<std::string>& args);
  void Remove();
  static void RemoveLeftovers(const std::string& prefix);

  std::string _prefix;
  std::string _unavailable;
  std::string _error;
  bool _ready = false;
  std::string _bridge;  // the namespace holding the bridge
  std::map<std::string, std::string> _namespaces;
  std::map<std::string, std::string> _addresses;
  std::vector<std::string> _made;  // in the order made
};
