// A storage node of the local test network: the piecestore service (Upload,
// Download, Delete) over gRPC with mutual TLS on a loopback port.
//
// The node trusts one satellite. Before it acts on an order limit it checks
// the satellite's signature, the action, the expiry, that the limit names
// this node and that it was issued to the uplink on the other end of the TLS
// connection; every order must carry that uplink's signature, repeat the
// limit's serial number and stay within the limit, and no more data is taken
// or sent than the orders so far pay for. Pieces are files in the node's own
// directory, written under a temporary name and renamed once the uplink's
// signed hash matched the data. An upload is answered with a piece hash
// signed with the node's identity.
//
// Faults can be switched on per node at any time (they apply to calls that
// start afterwards) to stand in for misbehaving nodes in tests.
//
// Thread safety: every method may be called from any thread; the service
// runs on the RPC server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/pb/node.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/errs/errs.h"

namespace nyrda::testnet {

inline constexpr ErrorClass ErrNode{"storage node error"};

// A stall without end: the call waits until the uplink cancels it or the
// node stops.
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

// What the node does wrong on purpose. The default is a correct node.
struct Faults {
  // Refuse every upload / download / delete at its first message
  // (status UNAVAILABLE "storage node refuses uploads", ...).
  bool RefuseUploads = false;
  bool RefuseDownloads = false;
  bool RefuseDeletes = false;
  // Wait this long after the uplink's last upload message before answering
  // (kForever: until cancelled). The piece is stored only if the wait ends
  // without the call being cancelled. For the long-tail rule.
  std::chrono::milliseconds UploadDelay{0};
  // Wait this long before sending the first bytes of a download.
  std::chrono::milliseconds DownloadDelay{0};
  // Stop taking an upload's messages once this many piece bytes have been
  // received (0: right after the order limit), for UploadStallFor; -1: never.
  // The uplink's sends then block once the transport's flow-control window
  // is full, so a slow node holds the data itself back. A stall that ends
  // by the call's cancellation or the node's stop stores nothing; after a
  // finite stall the upload goes on.
  int64_t UploadStallAfter = -1;
  std::chrono::milliseconds UploadStallFor = kForever;
  // Drop the stream (the node cancels the call) once this many piece bytes
  // have been received on an upload / sent on a download; -1: never.
  int64_t DropUploadAfter = -1;
  int64_t DropDownloadAfter = -1;
  // Send piece bytes with every byte inverted on downloads.
  bool CorruptDownloads = false;
  // What is wrong with the piece hash that answers an upload.
  enum class HashFault {
    None,
    BadSignature,  // the signature does not verify under the node's key
    WrongPieceID,  // signed, but for another piece
    WrongHash,     // signed, but over other bytes
    NoHash,        // the answer carries no piece hash
  };
  HashFault UploadHash = HashFault::None;
};

// Counters of what the node has seen, for assertions in tests.
struct NodeStats {
  int64_t UploadsStarted = 0;
  int64_t UploadsStored = 0;     // pieces stored and answered with a hash
  int64_t UploadsCancelled = 0;  // uploads that ended by the uplink's cancellation
  int64_t UploadsRefused = 0;    // refused by a check or a fault
  int64_t DownloadsStarted = 0;
  int64_t DownloadsCompleted = 0;  // every requested byte sent
  int64_t DownloadsRefused = 0;
  int64_t Deletes = 0;  // pieces deleted
  int64_t DeletesRefused = 0;
  int64_t BytesReceived = 0;  // piece bytes taken in
  int64_t BytesSent = 0;      // piece bytes sent out
  int64_t Handshakes = 0;     // TLS handshakes whose peer check ran
};

struct StorageNodeConfig {
  identity::FullIdentity Identity;
  // The one satellite whose order limits the node accepts.
  identity::PeerIdentity Satellite;
  // Where the pieces go; created when missing.
  std::string Directory;
  // The TLS settings of the node's server side.
  tlsopts::Config TLS;
  // "127.0.0.1:0" picks a free loopback port.
  std::string ListenAddress = "127.0.0.1:0";
  // 0: the transport's normal flow-control window. A positive size fixes
  // each upload's window, so that a node stalled by UploadStallAfter holds
  // the uplink's sends back after that many bytes.
  int FixedFlowControlWindow = 0;
};

class StorageNode {
 public:
  // Starts serving; the node runs until Close.
  static Result<std::unique_ptr<StorageNode>> Start(const StorageNodeConfig& cfg);
  ~StorageNode();
  StorageNode(const StorageNode&) = delete;
  StorageNode& operator=(const StorageNode&) = delete;

  // Stops serving: calls in progress are cancelled (stalls end at once) and
  // every server thread is joined. Further calls are harmless.
  void Close();

  const NodeID& ID() const;
  const identity::FullIdentity& Identity() const;
  // "127.0.0.1:<port>".
  const std::string& Address() const;
  // The node record an uplink dials.
  ::node::Node NodeRecord() const;
  const std::string& Directory() const;

  void SetFaults(const Faults& f);
  Faults GetFaults() const;
  void ClearFaults() { SetFaults(Faults{}); }

  NodeStats Stats() const;

  // The file that holds a stored piece (whether or not it exists).
  std::string PiecePath(const PieceID& id) const;
  bool HasPiece(const PieceID& id) const;
  // The number of pieces stored.
  size_t PieceCount() const;

  struct Impl;

 private:
  explicit StorageNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a node of this process serves at address: true from the end of its
// Start until its Close begins, while its server accepts connections. False
// says nothing about nodes of other processes.
bool NodeServesInProcess(const std::string& address);

}  // namespace nyrda::testnet
