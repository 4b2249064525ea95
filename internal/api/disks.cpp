// The drives of a Linux appliance. This build has no drive backend, so the
// list is empty and every change is refused, after the body is read as any
// other request's.
#include "internal/api/server_internal.hpp"

namespace orvane::api {
namespace {

// Reads the body of a drive request (unknown keys refused), then refuses the
// change with `text`.
HttpHandler Refuse(std::vector<std::string> keys, std::string text) {
  return [keys = std::move(keys), text = std::move(text)](ResponseWriter& w, Request& r) {
    if (!Decode(w, r, [&keys](const json::Json& j) {
          json::ObjectDecoder d(j, true);
          std::string s;
          std::int64_t n = 0;
          for (const auto& k : keys) {
            if (k == "size_bytes") d.Field(k, n);
            else d.Field(k, s);
          }
          return d.Finish();
        }))
      return;
    WriteError(w, 501, text);
  };
}

}  // namespace

void RegisterDiskRoutes(Server&, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  router.Handle("GET", "disks", wrap(Access::kAdmin, [](ResponseWriter& w, Request&) {
                  json::OrderedJson out;
                  out["can_format"] = false;
                  out["disks"] = json::OrderedJson::array();
                  WriteJSON(w, 200, out);
                }));
  router.Handle("POST", "disks/format",
                wrap(Access::kAdmin, Refuse({"name", "serial", "size_bytes", "label", "password"},
                                            "drives can't be formatted here (the Raspberry Pi image can)")));
  router.Handle("POST", "disks/mount", wrap(Access::kAdmin, Refuse({"name", "serial"},
                                                                   "drives can't be mounted here (the Raspberry Pi image can)")));
  router.Handle("POST", "disks/unmount",
                wrap(Access::kAdmin,
                     Refuse({"name", "serial"}, "drives can't be unmounted here (the Raspberry Pi image can)")));
}

}  // namespace orvane::api
