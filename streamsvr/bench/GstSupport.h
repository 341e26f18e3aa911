// GStreamer elements run in this process on bytes we hand them, for the
// benchmarks that set GStreamer's demultiplexer, payloaders and
// depayloaders beside ours: a pipeline "appsrc name=src ... ! appsink
// name=sink", its input pushed from the caller's thread as buffers that wrap
// the caller's bytes (no copy), every output buffer pulled by the appsink's
// callback on the streaming thread.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Orvik {
namespace StreamSvr {
namespace GstBench {

// The caller's thread pushes and finishes; the streaming thread counts in
// onSample (atomics, read after the end of stream).
class CAppPipeline {
public:
    explicit CAppPipeline(const std::string& description)
    {
        static const bool initialised = [] {
            gst_init(nullptr, nullptr);
            return true;
        }();
        (void)initialised;
        GError* error = nullptr;
        m_pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            m_error = error->message;
            g_error_free(error);
        }
        if (m_pipeline == nullptr) {
            return;
        }
        m_source = gst_bin_get_by_name(GST_BIN(m_pipeline), "src");
        m_sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
        if (m_source == nullptr || m_sink == nullptr) {
            m_error = "no appsrc \"src\" or appsink \"sink\" in " + description;
            return;
        }
        // Nothing held back: the whole input may queue, and the sink never waits for a clock.
        g_object_set(m_source, "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
        g_object_set(m_sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = &CAppPipeline::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(m_sink), &callbacks, this, nullptr);
        if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            m_error = "the pipeline did not start: " + description;
        }
    }
    ~CAppPipeline()
    {
        if (m_pipeline != nullptr) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
        }
        for (GstElement* element : { m_source, m_sink, m_pipeline }) {
            if (element != nullptr) {
                gst_object_unref(element);
            }
        }
    }
    CAppPipeline(const CAppPipeline&) = delete;
    CAppPipeline& operator=(const CAppPipeline&) = delete;

    bool ready() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // Bytes that outlive the pipeline, as one buffer; pts in nanoseconds or GST_CLOCK_TIME_NONE.
    bool push(const void* data, size_t size, GstClockTime pts = GST_CLOCK_TIME_NONE)
    {
        GstBuffer* buffer
            = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<void*>(data), size, 0, size, nullptr, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        return gst_app_src_push_buffer(GST_APP_SRC(m_source), buffer) == GST_FLOW_OK;
    }

    // Ends the input and waits for the end of the stream at the sink; false
    // on an error or no end within limitSeconds (then error() says why).
    bool finish(int limitSeconds = 120)
    {
        gst_app_src_end_of_stream(GST_APP_SRC(m_source));
        GstBus* bus = gst_element_get_bus(m_pipeline);
        GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(limitSeconds) * GST_SECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (message == nullptr) {
            m_error = "no end of stream";
            return false;
        }
        bool ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (!ended) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            m_error = error != nullptr ? error->message : "error";
            if (error != nullptr) {
                g_error_free(error);
            }
        }
        gst_message_unref(message);
        return ended;
    }

    int64_t samples() const { return m_samples; }
    int64_t bytes() const { return m_bytes; }

private:
    static GstFlowReturn onSample(GstAppSink* sink, gpointer user)
    {
        CAppPipeline* self = static_cast<CAppPipeline*>(user);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) {
            return GST_FLOW_EOS;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        self->m_bytes += buffer != nullptr ? static_cast<int64_t>(gst_buffer_get_size(buffer)) : 0;
        ++self->m_samples;
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }

    GstElement* m_pipeline = nullptr;
    GstElement* m_source = nullptr;
    GstElement* m_sink = nullptr;
    std::string m_error;
    std::atomic<int64_t> m_samples { 0 };
    std::atomic<int64_t> m_bytes { 0 };
};

} // namespace GstBench
} // namespace StreamSvr
} // namespace Orvik
