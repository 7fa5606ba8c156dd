// The one header a host includes. Every operation is static and thread-safe to call
// from host threads; callbacks run on the library's worker thread and must not call
// disconnect() or stop().
#pragma once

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
  // Starts the worker and the connection; false when one is already running.
  static bool connect(const CloudConnect& cc, std::function<void()> on_connect,
                      std::function<void()> on_disconnect, const std::list<std::string>& cameras);
  // Closes the link (waiting at most 30 s), stops the worker and the upload threads.
  // True when the library is disconnected; false from a callback or on time-out.
  static bool disconnect();
  static bool stop();  // the same as disconnect()

  // Register before connect; a later registration replaces the earlier one.
  static void register_cloud_status(std::function<void(CloudStatus)> cb);
  static void register_list_actions(std::function<MsgResponse(std::string)> cb);
  static void register_perform_action(std::function<MsgResponse(ActionInfo)> cb);
  static void register_ota_update(std::function<MsgResponse(UpdateInfo)> cb);

  // Checks the clip on the calling thread and queues it; states arrive through clip.callback.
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
  // Resizes the upload pool while connected; ignored otherwise.
  static void set_upload_threads(unsigned n);
  // The HTTP proxy for the link and the uploads from the next connect on, in place of
  // https_proxy/http_proxy from the environment (no_proxy still applies):
  // "http://host:port" or "http://user:password@host:port", percent-encoded; "" returns
  // to the environment. False, changing nothing, when the URI is not of that form.
  static bool set_proxy(const std::string& proxy_uri);
};

}  // namespace zel
