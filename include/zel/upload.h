// The one header a host includes. Every operation is static and thread-safe to call
// from host threads. Callbacks may call back in: connect, disconnect and stop are refused
// from any library callback (they return false at once with a log line), and
// set_upload_threads from an upload's progress function; everything else works.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "zel/export.h"
#include "zel/items.h"
#include "zel/msg_response.h"
#include "zel/records.h"

namespace zel {

using ConnectionCallback = std::function<void()>;
using CloudStatusCallback = std::function<void(CloudStatus)>;
using ListActionsCallback = std::function<MsgResponse(std::string)>;
using PerformActionCallback = std::function<MsgResponse(ActionInfo)>;
using OtaUpdateCallback = std::function<MsgResponse(UpdateInfo)>;

class ZEL_EXPORT Upload {
 public:
  // Starts the worker and the connection; false when one is already running or when
  // called from a library callback.
  static bool connect(const CloudConnect& cc, std::function<void()> on_connect,
                      std::function<void()> on_disconnect, const std::list<std::string>& cameras);
  // Closes the link (waiting at most 30 s), stops the worker, ends uploads still running
  // (state 7 "Upload interrupted by disconnect") and joins the upload threads; returns
  // within 32 s. True when the library is disconnected; false from a callback or on
  // time-out (call it again: it finishes what was left). Call it before the host exits;
  // a host that exits without it, even from a callback, neither crashes nor hangs: an exit
  // handler stops the library's threads within 2 s, leaving behind any still inside a
  // host callback, and reports no clip.
  static bool disconnect();
  static bool stop();  // the same as disconnect()

  // Register before connect; a later registration replaces the earlier one.
  static void register_cloud_status(std::function<void(CloudStatus)> cb);
  static void register_list_actions(std::function<MsgResponse(std::string)> cb);
  static void register_perform_action(std::function<MsgResponse(ActionInfo)> cb);
  static void register_ota_update(std::function<MsgResponse(UpdateInfo)> cb);

  // Checks the clip on the calling thread and queues it; states arrive through clip.callback.
  // A clip submitted again while queued or waiting for credentials replaces the earlier
  // submission (which ends with state 7); while it uploads, the new one gets state 1.
  static void upload_clip(const ClipInfo& clip);
  static void upload_clip(const ClipInfo& clip, const UploadOpts& opts);
  static void clear_queued_clips();

  // Queue an event; the worker sends one of each kind per pass while connected.
  static void upload_event(const EventInfo& event);
  static void upload_event(const AccessEventInfo& event);

  static void send_camera_setting(const std::string& camera_mac, const std::string& name,
                                  const std::string& value);
  static void register_camera(const std::string& camera_mac);
  static void register_item(const Item& item);
  static void cloud_sync();
  static void send_action_scheduler(const std::string& action_scheduler_uuid,
                                    const std::string& recurrence_count);
  // Resizes the upload pool, and so the number of clips in progress, while connected;
  // returns at once (removed threads finish their uploads in the background). The number
  // holds across reconnections. 0 is refused (disconnect empties the pool) and more than
  // 64 is capped at 64, each with a log line. Ignored while disconnected and from a
  // progress function.
  static void set_upload_threads(unsigned n);

  // Operating it in the field.
  // A snapshot of the link, the queues and the clips; any thread, never waits for the
  // worker's pass and never touches the network.
  static CloudStats stats();
  // Sends every log line of the library (without its newline) to the host instead of
  // standard error; with ZEL_DEBUG also libwebsockets' own lines and libcurl's verbose
  // output (as notices). Calls are one at a time, from any library thread; from inside
  // the callback every other operation but stats() is refused at once (it could wait for
  // a thread that waits to log). nullptr goes back to standard error.
  static void register_log(std::function<void(int level, const std::string& line)> cb);
  // Which levels reach that callback: a mask of error 1, warning 2, notice 4 (default 7).
  static void set_log_levels(int levels);
  // Caps what all uploads send together, in bytes per second (0, the default: no cap).
  // Any time; running uploads follow within a second. A capped upload that runs past its
  // time-out fails like any slow upload.
  static void set_upload_rate_limit(uint64_t bytes_per_second);
  // Uploads clips handed to the pool from now on in blocks of this many ciphertext bytes
  // (Put Block, Put Block List), so a fault costs one block, retried, not the clip; any
  // time, kept across reconnections. 0, the default: one PUT per clip. Otherwise a
  // multiple of 16 from 262144 to 104857600; anything else returns false, changing nothing.
  static bool set_block_upload(uint64_t block_bytes);

  // The HTTP proxy for the link and the uploads from the next connect on, in place of
  // https_proxy/http_proxy from the environment (no_proxy still applies):
  // "http://host:port" or "http://user:password@host:port", percent-encoded; "" returns
  // to the environment. False, changing nothing, when the URI is not of that form.
  static bool set_proxy(const std::string& proxy_uri);

  // How the link and the uploads check their servers from the next connect on (see
  // TlsPolicy); call it before connect. False, changing nothing, while connected or when a
  // pin is not the base64 of 32 bytes.
  static bool set_tls_policy(const TlsPolicy& policy);

  // Keeps events and clips in a journal under dir (made 0700; refused when others may
  // write to it) of at most max_bytes, so that a crash of the host loses none of them:
  // connect sends again what a dead process left. Call it before connect; false, with a
  // log line, while connected or when the directory is refused. See README, "Outbox".
  static bool set_outbox(const std::string& dir, uint64_t max_bytes);
  // Receives the states of clips recovered from the outbox, from 0 on (same signature as
  // a clip's callback; worker thread, or the thread of connect). Without one they wait
  // in the outbox.
  static void register_recovered_clips(ClipCallback cb);
};

}  // namespace zel
