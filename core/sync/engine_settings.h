// The engine's time limits and those of the transports it starts, apart
// from the engine's header: what includes the engine does not rebuild when a
// transport's header changes, and only what builds an engine's settings sees
// the transports' settings.
#pragma once
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "core/kit/clock.h"
#include "core/net/connector.h"
#include "core/net/lan.h"
#include "core/net/portmap/portmap.h"
#include "core/net/udp/udpnet.h"
#include "core/service/service.h"
#include "core/sync/proto.h"
#include "core/sync/puller.h"
#include "core/sync/relay.h"
#include "core/sync/sync_server.h"

namespace tdx {

// The engine's time limits; tests shrink them.
struct EngineSettings : PullSettings, ServeSettings {
  ProtoSettings proto;
  Dur pingLimit = 3s;        // a registered link must answer before a not-better one replaces it
  Dur controlOpen = 20s;     // opening a link's control stream
  Dur controlWrite = 20s;    // each write on it
  Dur controlResend = 30s;   // the state is sent again this often, changed or not
  Dur controlSettle = 150ms; // a burst of kicks within this time sends one state
  const Clock* clock = &Clock::real();
  LanSettings lan;
  UdpSettings udp;
  ConnectorSettings conn;
  PortMapSettings portMap;  // clock is replaced by the engine's
  // Pulls and back-off come from PullSettings, serving from ServeSettings.
  // Peer cache.
  Dur cacheSaveDelay = 2s;     // a burst of changes is written once, this long after its first
  // Trash pruning (keep, and the period after the first prune).
  TrashSettings trash;
  // Every folder's timing; clock is replaced by the engine's.
  FolderSettings folder;
  // The rendezvous-service client's limits; clock is replaced by the engine's.
  ServiceSettings service;
  RelaySettings relay;  // relays through this and other devices
};

}  // namespace tdx
