// A stand-in for the menu app beside the host: it holds one pairing (StandInPairing.hpp),
// answers the host's key requests with hostKeys, prints one line per message the host
// sends (hostStatus, hostAccess, forgetPeer, ...) and confirms revocations. Arguments:
//   --pairing FILE   the pairing to hand out (made there when missing)
//   --command ACTION send hostCommand with the action once listening; may repeat
//   --no-keys        never answer a key request
//   --no-confirm     print forgetPeer but never confirm it
//   --host-pid PID   hand the keys only to this host process (else to every running host)
// Lines on standard input name further actions to send as hostCommand. SIGTERM and SIGINT
// end it.
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/LocalIPC.hpp"
#include "StandInPairing.hpp"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vx;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::optional<HostAction> action(const std::string& name) {
  static const std::map<std::string, HostAction> actions{{"report", HostAction::report},
                                                         {"askScreen", HostAction::askScreen},
                                                         {"askAccessibility", HostAction::askAccessibility},
                                                         {"desktops", HostAction::desktops}};
  auto it = actions.find(name);
  return it == actions.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pairingPath;
  std::vector<HostAction> commands;
  bool answerKeys = true, confirm = true;
  std::optional<int32_t> hostPID;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pairing" && i + 1 < argc) pairingPath = argv[++i];
    else if (a == "--command" && i + 1 < argc && action(argv[i + 1])) commands.push_back(*action(argv[++i]));
    else if (a == "--no-keys") answerKeys = false;
    else if (a == "--no-confirm") confirm = false;
    else if (a == "--host-pid" && i + 1 < argc) hostPID = std::stoi(argv[++i]);
    else return say("usage: tw_menu_standin --pairing FILE [--command ACTION]... [--no-keys] [--no-confirm]"), 2;
  }
  const PlatformServices services = linuxServices();
  auto pairing = pairingPath.empty() ? std::nullopt : standin::pairingAt(pairingPath, *services.crypto);
  if (!pairing) return say("no pairing"), 2;
  auto ipc = LocalIPC::make(services);
  if (ipc->role() != LocalRole::menu) return say("not the menu role"), 2;

  auto stopSignals = std::vector{SignalSource::make(SIGTERM, DispatchQueue::main(), [] { Dispatch::stopMain(); }),
                                 SignalSource::make(SIGINT, DispatchQueue::main(), [] { Dispatch::stopMain(); })};
  auto sendKeys = [&] {
    LocalMessage keys{LocalMessage::HostKeys{{SessionCredential(pairing->identity, pairing->key)}}};
    int reached = 0;
    auto hosts = hostPID ? std::vector<int32_t>{*hostPID}
                         : services.executableIdentity->processesWithIdentifier(localRoleIdentifier(LocalRole::host));
    for (int32_t pid : hosts)
      reached += ipc->send(keys, pid) ? 1 : 0;
    say("keys sent to " + std::to_string(reached) + " host(s)");
  };
  auto sendCommand = [&](HostAction a) {
    const bool delivered = ipc->send(LocalMessage{LocalMessage::HostCommand{a}});
    say(std::string(delivered ? "command delivered" : "command not delivered"));
  };

  DispatchQueue::main()->async([&] {
    for (size_t i = 0; i < 17; ++i) {
      auto channel = static_cast<LocalChannel>(i);
      if (receiver(channel) != LocalRole::menu) continue;
      ipc->observe(channel, [&](const LocalMessage& m) {
        say(m.encoded().value_or(std::string(m.name())));
        if (std::holds_alternative<LocalMessage::RequestHostKeys>(m.payload) && answerKeys) sendKeys();
        if (auto* f = std::get_if<LocalMessage::ForgetPeer>(&m.payload); f && confirm)
          ipc->send(LocalMessage{LocalMessage::ConfirmRevocation{f->id, f->account}});
      });
    }
    say(ipc->hasListenerForTest() ? "ready" : "not listening");
    for (HostAction a : commands) sendCommand(a);
  });
  // Commands typed later; the reader is left behind at exit.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (auto a = action(line)) DispatchQueue::main()->async([&, a] { sendCommand(*a); });
    }
  }).detach();
  Dispatch::runMain();
  stopSignals.clear();
  ipc.reset();  // takes its socket file away
  return 0;
}
