// ingest_bench_camera: one shared RTSP stream for the ingest benchmark, so
// that any number of clients cost one encoder.
//
//   ingest_bench_camera [--port 0] [--launch "( ... rtph264pay name=pay0 ... )"]
//
// Serves the media at /cam over TCP; prints "PORT <n>" once it listens.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <stdio.h>
#include <string.h>

// 1080p H.264 at about 4 Mbit/s: noise does not compress, so the encoder
// runs at its bitrate cap.
static const char* kDefaultLaunch =
    "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=1920,height=1080,framerate=25/1 ! "
    "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast bitrate=4000 vbv-buf-capacity=500 "
    "key-int-max=50 ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )";

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const char* port = "0";
  const char* launch = kDefaultLaunch;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) port = argv[i + 1];
    else if (strcmp(argv[i], "--launch") == 0) launch = argv[i + 1];
  }
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, port);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
  gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, NULL) == 0) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", port);
    return 1;
  }
  printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
