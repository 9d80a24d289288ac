// camwarden-frame-counter: a PipeWire camera consumer that counts the frames it receives.
//
//   camwarden-frame-counter [--remote SOCKET] [--target NODE] [--count-file PATH]
//                           [--property KEY=VALUE]...
//
// Without --target WirePlumber links it to a camera of its choice. Each --property goes
// into both the client's and the stream's properties, so a test can make a client that
// claims to be another program. Prints a line per frame, or keeps the count in the file
// given. Runs until killed or its server goes away.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Counter {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* counted = nullptr;
    std::string countFile;
    std::atomic<std::uint64_t> frames{0};
    std::uint64_t shown = 0;
};

// Written beside and renamed over the count file, so a reader never sees half a number.
void writeCount(const std::string& path, std::uint64_t frames) {
    const std::string temporary = path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return;
    }
    std::fprintf(file, "%llu\n", static_cast<unsigned long long>(frames));
    if (std::fclose(file) == 0) {
        std::rename(temporary.c_str(), path.c_str());
    }
}

// On the realtime thread: the buffer goes straight back. videotestsrc loses a buffer at
// every cycle the graph has not finished when its timer fires, so the consumer must not
// make the graph wait; files are written on the main loop.
void onProcess(void* data) {
    auto* counter = static_cast<Counter*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(counter->stream);
    if (buffer == nullptr) {
        return;
    }
    pw_stream_queue_buffer(counter->stream, buffer);
    counter->frames.fetch_add(1);
    pw_loop_signal_event(pw_main_loop_get_loop(counter->loop), counter->counted);
}

void onCounted(void* data, std::uint64_t) {
    auto* counter = static_cast<Counter*>(data);
    const std::uint64_t frames = counter->frames.load();
    if (!counter->countFile.empty()) {
        writeCount(counter->countFile, frames);
        return;
    }
    while (counter->shown < frames) {
        std::printf("frame %llu\n", static_cast<unsigned long long>(++counter->shown));
    }
    std::fflush(stdout);
}

// All the buffers videotestsrc can give, for the cycles a loaded machine misses.
void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* counter = static_cast<Counter*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) {
        return;
    }
    std::uint8_t podBuffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(16, 16, 64)));
    pw_stream_update_params(counter->stream, params, 1);
}

// A stream in error gets no more frames: its server went away or its link failed.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    std::fprintf(stderr, "stream %s%s%s\n", pw_stream_state_as_string(state),
                 error != nullptr ? ": " : "", error != nullptr ? error : "");
    if (state == PW_STREAM_STATE_ERROR) {
        pw_main_loop_quit(static_cast<Counter*>(data)->loop);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: camwarden-frame-counter [--remote SOCKET] [--target NODE] "
                 "[--count-file PATH] [--property KEY=VALUE]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string remote;
    std::string target;
    Counter counter;
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (option == "--remote") {
            remote = value;
        } else if (option == "--target") {
            target = value;
        } else if (option == "--count-file") {
            counter.countFile = value;
        } else if (option == "--property" && value.find('=') != std::string::npos) {
            const auto equals = value.find('=');
            extra.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            return usage();
        }
    }

    pw_init(&argc, &argv);
    pw_main_loop* loop = pw_main_loop_new(nullptr);
    counter.loop = loop;
    counter.counted = pw_loop_add_event(pw_main_loop_get_loop(loop), onCounted, &counter);

    // The client's properties are taken at connection, before libpipewire fills in what
    // it finds about the process; what is given here wins.
    pw_properties* clientProperties = pw_properties_new(nullptr, nullptr);
    if (!remote.empty()) {
        pw_properties_set(clientProperties, PW_KEY_REMOTE_NAME, remote.c_str());
    }
    for (const auto& [key, value] : extra) {
        pw_properties_set(clientProperties, key.c_str(), value.c_str());
    }
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    pw_core* core = pw_context_connect(context, clientProperties, 0);
    if (core == nullptr) {
        std::fprintf(stderr, "cannot connect to PipeWire: %s\n", std::strerror(errno));
        return 1;
    }

    pw_properties* streamProperties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", nullptr);
    if (!target.empty()) {
        pw_properties_set(streamProperties, PW_KEY_TARGET_OBJECT, target.c_str());
    }
    for (const auto& [key, value] : extra) {
        pw_properties_set(streamProperties, key.c_str(), value.c_str());
    }
    counter.stream = pw_stream_new(core, "camwarden-frame-counter", streamProperties);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.param_changed = onParamChanged;
    events.process = onProcess;
    spa_hook listener{};
    pw_stream_add_listener(counter.stream, &listener, &events, &counter);

    // Raw video of any layout: the camera offers its formats and the stream takes one.
    std::uint8_t podBuffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
                                   SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                                   SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw)));

    if (!counter.countFile.empty()) {
        writeCount(counter.countFile, 0);
    }
    if (pw_stream_connect(
            counter.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                         PW_STREAM_FLAG_RT_PROCESS),
            params, 1) < 0) {
        std::fprintf(stderr, "cannot connect the stream\n");
        return 1;
    }
    pw_main_loop_run(loop);
    return 0;
}
