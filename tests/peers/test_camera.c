// orvane-test-camera: a small RTSP(S) camera on the GStreamer RTSP server
// library, for tests that need a real peer written by someone else.
//
//   orvane-test-camera [--address 127.0.0.1] [--port 0] [--stream /path=kind]...
//                      [--launch "/path=( ... rtph264pay name=pay0 ... )"]...
//                      [--user U --password P [--auth basic|digest]]
//                      [--cert server.crt --key server.key] [--session-timeout S]
//                      [--print-requests] [--pause AT:FOR] [--video-delay MS]
//                      [--jump AT:MS]
//
// Kinds: h264, h264aac, h264baac (with B-frames), h265, h265opus, mjpeg, pcmu, opus,
// busy (about 4 Mbit/s H.264),
// heavy (about 20 Mbit/s H.264).
// --launch serves a media of one's own, a gst-rtsp-server launch description.
// --pause AT:FOR: AT seconds after the first media of a kind is made, it
// sends no media for FOR seconds (its encoders run on), while RTSP sessions
// and RTCP go on; its timestamps then move on by the pause.
// --video-delay MS: a kind's encoded video leaves MS milliseconds after its
// audio of the same moment (its timestamps are unchanged), as from a camera
// whose video encoder runs late.
// --jump AT:MS: AT seconds after the first media of a kind is made, every
// RTP timestamp it sends moves by MS milliseconds (either sign) while its
// media flows on, as from a camera whose clock was reset or rewritten.
// Prints "PORT <n>" on standard output once it listens, then serves until killed;
// with --print-requests also "REQUEST <method>" for each request it receives.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VIDEO_SRC "videotestsrc is-live=true "
#define AUDIO_SRC "audiotestsrc is-live=true wave=sine "

typedef struct {
  const char* kind;
  const char* launch;
} Kind;

// x264enc must run with tune=zerolatency, or it buffers seconds of frames and
// the stream does not play live; without sliced-threads=false it cuts each
// picture into slices, and rtph264pay's config-interval=-1 then puts SPS and
// PPS between the slices of one picture, which decoders take for new pictures. jpegenc needs I420, else rtpjpegpay refuses
// the caps and DESCRIBE fails.
static const Kind kKinds[] = {
    {"h264",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1 )"},
    {"h264aac",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1 "
     AUDIO_SRC "! audio/x-raw,rate=48000,channels=1 ! audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )"},
    {"h265",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph265pay name=pay0 pt=96 config-interval=-1 )"},
    {"mjpeg",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=10/1,format=I420 ! "
     "jpegenc ! rtpjpegpay name=pay0 pt=26 )"},
    {"pcmu",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1 "
     AUDIO_SRC "! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 )"},
    {"opus",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1 "
     AUDIO_SRC "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc ! rtpopuspay name=pay1 pt=111 )"},
    // B-frames: decode order differs from presentation order. The tune turns
    // them off unless bframes is given, and the payloader offers the
    // constrained baseline profile first unless the main profile is asked for.
    {"h264baac",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 bframes=2 ! "
     "video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 config-interval=-1 "
     AUDIO_SRC "! audio/x-raw,rate=48000,channels=1 ! audioconvert ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )"},
    {"h265opus",
     "( " VIDEO_SRC "! video/x-raw,width=320,height=240,framerate=25/1 ! "
     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph265pay name=pay0 pt=96 config-interval=-1 "
     AUDIO_SRC "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc ! rtpopuspay name=pay1 pt=111 )"},
    // Noise does not compress: the encoder runs at its bitrate cap.
    {"busy",
     "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=360,framerate=25/1 ! "
     "x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 vbv-buf-capacity=200 key-int-max=50 ! "
     "rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )"},
    {"heavy",
     "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=360,framerate=25/1 ! "
     "x264enc tune=zerolatency speed-preset=ultrafast bitrate=20000 vbv-buf-capacity=200 key-int-max=50 ! "
     "rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )"},
};

static guint session_timeout = 0;
static gboolean print_requests = FALSE;
static guint pause_at = 0, pause_for = 0;  // seconds; pause_for 0: no pause
static guint video_delay_ms = 0;
static guint jump_at = 0;  // seconds
static gint jump_ms = 0;   // 0: no jump

// Replaces every `from` in `text` by `to`; a new string.
static gchar* ReplaceAll(const gchar* text, const gchar* from, const gchar* to) {
  gchar** parts = g_strsplit(text, from, -1);
  gchar* out = g_strjoinv(to, parts);
  g_strfreev(parts);
  return out;
}

// A kind's launch description with the valves of --pause and the queue of --video-delay.
static gchar* WithModes(const gchar* launch) {
  gchar* out = g_strdup(launch);
  gchar* next;
  if (pause_for > 0) {
    // After the encoders: what an encoder still holds when the pause begins
    // would otherwise come out after it, stamped before it.
    static const char* const kPayloaders[][2] = {
        {"! rtph264pay", "! valve name=pause0 ! rtph264pay"}, {"! rtph265pay", "! valve name=pause0 ! rtph265pay"},
        {"! rtpjpegpay", "! valve name=pause0 ! rtpjpegpay"}, {"! rtpmp4gpay", "! valve name=pause1 ! rtpmp4gpay"},
        {"! rtpopuspay", "! valve name=pause1 ! rtpopuspay"}, {"! rtppcmupay", "! valve name=pause1 ! rtppcmupay"}};
    for (size_t i = 0; i < sizeof kPayloaders / sizeof kPayloaders[0]; ++i) {
      next = ReplaceAll(out, kPayloaders[i][0], kPayloaders[i][1]);
      g_free(out);
      out = next;
    }
  }
  if (video_delay_ms > 0) {
    static const char* const kPayloaders[] = {"! rtph264pay", "! rtph265pay", "! rtpjpegpay"};
    for (size_t i = 0; i < sizeof kPayloaders / sizeof kPayloaders[0]; ++i) {
      gchar* to = g_strdup_printf("! queue min-threshold-time=%" G_GUINT64_FORMAT
                                  " max-size-time=0 max-size-buffers=0 max-size-bytes=0 %s",
                                  (guint64)video_delay_ms * GST_MSECOND, kPayloaders[i]);
      next = ReplaceAll(out, kPayloaders[i], to);
      g_free(to);
      g_free(out);
      out = next;
    }
  }
  return out;
}

static void SetValves(GstElement* pipeline, gboolean drop) {
  for (int i = 0; i < 2; ++i) {
    gchar* name = g_strdup_printf("pause%d", i);
    GstElement* valve = gst_bin_get_by_name(GST_BIN(pipeline), name);
    g_free(name);
    if (valve == NULL) continue;
    g_object_set(valve, "drop", drop, NULL);
    gst_object_unref(valve);
  }
}

static gboolean ResumeMedia(gpointer data) {
  SetValves(GST_ELEMENT(data), FALSE);
  gst_object_unref(data);
  return G_SOURCE_REMOVE;
}

static gboolean PauseMedia(gpointer data) {
  SetValves(GST_ELEMENT(data), TRUE);
  g_timeout_add_seconds(pause_for, ResumeMedia, data);  // keeps the reference
  return G_SOURCE_REMOVE;
}

static void OnMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer data) {
  (void)factory;
  (void)data;
  // Once per camera: a client that gives up during the pause and comes back
  // gets a new media, which plays on.
  static gboolean paused = FALSE;
  if (paused) return;
  paused = TRUE;
  g_timeout_add_seconds(pause_at, PauseMedia, gst_rtsp_media_get_element(media));
}

static gint64 jump_from = 0;  // monotonic µs from which timestamps move

static void ShiftTimestamp(GstBuffer* buffer, gint rate) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return;
  if (map.size >= 12) {
    guint32 ts = ((guint32)map.data[4] << 24) | ((guint32)map.data[5] << 16) | ((guint32)map.data[6] << 8) | map.data[7];
    ts += (guint32)(gint32)((gint64)jump_ms * rate / 1000);
    map.data[4] = (guint8)(ts >> 24);
    map.data[5] = (guint8)(ts >> 16);
    map.data[6] = (guint8)(ts >> 8);
    map.data[7] = (guint8)ts;
  }
  gst_buffer_unmap(buffer, &map);
}

static gboolean ShiftListed(GstBuffer** buffer, guint index, gpointer rate) {
  (void)index;
  *buffer = gst_buffer_make_writable(*buffer);
  ShiftTimestamp(*buffer, GPOINTER_TO_INT(rate));
  return TRUE;
}

// On a payloader's output: RTP packets, one by one or in lists.
static GstPadProbeReturn OnRtp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  (void)data;
  if (g_get_monotonic_time() < jump_from) return GST_PAD_PROBE_OK;
  gint rate = 0;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps != NULL) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "clock-rate", &rate);
    gst_caps_unref(caps);
  }
  if (rate <= 0) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    ShiftTimestamp(buffer, rate);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, ShiftListed, GINT_TO_POINTER(rate));
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

static void OnJumpConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer data) {
  (void)factory;
  (void)data;
  static gboolean armed = FALSE;  // once per camera, as the pause
  if (armed) return;
  armed = TRUE;
  jump_from = g_get_monotonic_time() + (gint64)jump_at * G_USEC_PER_SEC;
  GstElement* pipeline = gst_rtsp_media_get_element(media);
  for (int i = 0; i < 2; ++i) {
    gchar* name = g_strdup_printf("pay%d", i);
    GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), name);
    g_free(name);
    if (pay == NULL) continue;
    GstPad* src = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST, OnRtp, NULL, NULL);
    gst_object_unref(src);
    gst_object_unref(pay);
  }
  gst_object_unref(pipeline);
}

static void OnRequest(GstRTSPClient* client, GstRTSPContext* ctx, gpointer method) {
  (void)client;
  (void)ctx;
  printf("REQUEST %s\n", (const char*)method);
  fflush(stdout);
}

static void OnNewSession(GstRTSPClient* client, GstRTSPSession* session, gpointer data) {
  (void)client;
  (void)data;
  gst_rtsp_session_set_timeout(session, session_timeout);
}

// A live camera plays from now whatever Range a PLAY asks for. The RTSP
// server library instead answers "Range: npt=0.000-" (the service sends it,
// and so does ffmpeg) with a flushing seek of the shared pipeline: it restarts
// the encoders under every other client of the media, and the seek blocks the
// streams while holding the media's lock, which can deadlock with a streaming
// thread inside the stream's blocking probe. The client thread then hangs in
// that PLAY, and every later request of every client on that thread (OPTIONS
// too) goes unanswered. Without the header the library plays on without a seek.
static GstRTSPStatusCode OnPrePlayRequest(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  (void)client;
  (void)data;
  gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
  return GST_RTSP_STS_OK;
}

static void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer data) {
  (void)server;
  (void)data;
  g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlayRequest), NULL);
  if (session_timeout > 0) g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), NULL);
  if (print_requests) {
    static const char* const kSignals[][2] = {{"options-request", "OPTIONS"},   {"describe-request", "DESCRIBE"},
                                              {"setup-request", "SETUP"},       {"play-request", "PLAY"},
                                              {"teardown-request", "TEARDOWN"}, {"get-parameter-request", "GET_PARAMETER"}};
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
      g_signal_connect(client, kSignals[i][0], G_CALLBACK(OnRequest), (gpointer)kSignals[i][1]);
  }
}

static gboolean CleanupSessions(gpointer data) {
  gst_rtsp_session_pool_cleanup(GST_RTSP_SESSION_POOL(data));
  return G_SOURCE_CONTINUE;
}

static void Usage(void) {
  fprintf(stderr,
          "usage: orvane-test-camera [--address A] [--port N] [--stream /path=kind]... [--launch /path=description]... [--user U --password P "
          "[--auth basic|digest]] [--cert F --key F] [--session-timeout S] [--print-requests] [--pause AT:FOR] "
          "[--video-delay MS] [--jump AT:MS]\n");
  exit(2);
}

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const char* address = "127.0.0.1";
  const char* port = "0";
  const char* user = NULL;
  const char* password = NULL;
  const char* auth_method = "basic";
  const char* cert_file = NULL;
  const char* key_file = NULL;
  const char* streams[32];
  gboolean custom[32];  // the text after "=" is a launch description, not a kind
  int n_streams = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--print-requests") == 0) {
      print_requests = TRUE;
      continue;
    }
    if (v == NULL) Usage();
    ++i;
    if (strcmp(a, "--address") == 0) address = v;
    else if (strcmp(a, "--port") == 0) port = v;
    else if (strcmp(a, "--user") == 0) user = v;
    else if (strcmp(a, "--password") == 0) password = v;
    else if (strcmp(a, "--auth") == 0) auth_method = v;
    else if (strcmp(a, "--cert") == 0) cert_file = v;
    else if (strcmp(a, "--key") == 0) key_file = v;
    else if (strcmp(a, "--session-timeout") == 0) session_timeout = (guint)atoi(v);
    else if (strcmp(a, "--pause") == 0) {
      if (sscanf(v, "%u:%u", &pause_at, &pause_for) != 2) Usage();
    } else if (strcmp(a, "--video-delay") == 0) video_delay_ms = (guint)atoi(v);
    else if (strcmp(a, "--jump") == 0) {
      if (sscanf(v, "%u:%d", &jump_at, &jump_ms) != 2) Usage();
    }
    else if (strcmp(a, "--stream") == 0 && n_streams < 32) {
      custom[n_streams] = FALSE;
      streams[n_streams++] = v;
    } else if (strcmp(a, "--launch") == 0 && n_streams < 32) {
      custom[n_streams] = TRUE;
      streams[n_streams++] = v;
    } else {
      Usage();
    }
  }
  if (n_streams == 0) {
    custom[n_streams] = FALSE;
    streams[n_streams++] = "/h264=h264";
  }
  if ((user == NULL) != (password == NULL) || (cert_file == NULL) != (key_file == NULL)) Usage();

  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, address);
  gst_rtsp_server_set_service(server, port);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);

  for (int i = 0; i < n_streams; ++i) {
    const char* eq = strchr(streams[i], '=');
    if (eq == NULL || streams[i][0] != '/') Usage();
    char* path = g_strndup(streams[i], (gsize)(eq - streams[i]));
    const char* launch = custom[i] ? eq + 1 : NULL;
    for (size_t k = 0; !custom[i] && k < sizeof kKinds / sizeof kKinds[0]; ++k)
      if (strcmp(kKinds[k].kind, eq + 1) == 0) launch = kKinds[k].launch;
    if (launch == NULL) {
      fprintf(stderr, "unknown stream kind %s\n", eq + 1);
      return 2;
    }
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    if (custom[i]) {
      gst_rtsp_media_factory_set_launch(factory, launch);
    } else {
      gchar* moded = WithModes(launch);
      gst_rtsp_media_factory_set_launch(factory, moded);
      g_free(moded);
      if (pause_for > 0) g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), NULL);
      if (jump_ms != 0) g_signal_connect(factory, "media-configure", G_CALLBACK(OnJumpConfigure), NULL);
    }
    gst_rtsp_media_factory_set_shared(factory, TRUE);  // many clients, one encoder
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP);
    gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
    gst_rtsp_mount_points_add_factory(mounts, path, factory);
    g_free(path);
  }
  g_object_unref(mounts);

  if (user != NULL || cert_file != NULL) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
    if (user != NULL) {
      if (strcmp(auth_method, "digest") == 0) {
        gst_rtsp_auth_add_digest(auth, user, password, token);
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
      } else if (strcmp(auth_method, "basic") == 0) {
        gchar* basic = gst_rtsp_auth_make_basic(user, password);
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
      } else {
        Usage();
      }
    } else {
      gst_rtsp_auth_set_default_token(auth, token);  // TLS without a login
    }
    gst_rtsp_token_unref(token);
    if (cert_file != NULL) {
      GError* err = NULL;
      GTlsCertificate* cert = g_tls_certificate_new_from_files(cert_file, key_file, &err);
      if (cert == NULL) {
        fprintf(stderr, "load certificate: %s\n", err->message);
        return 1;
      }
      gst_rtsp_auth_set_tls_certificate(auth, cert);
      g_object_unref(cert);
    }
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
  }

  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), NULL);
  if (gst_rtsp_server_attach(server, NULL) == 0) {
    fprintf(stderr, "cannot listen on %s:%s\n", address, port);
    return 1;
  }
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  g_timeout_add(500, CleanupSessions, pool);  // expires sessions whose timeout passed

  printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
