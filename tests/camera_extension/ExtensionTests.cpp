/*
 * Drives the camera extension's provider, its device and its two streams against a fake stream
 * host, a hand-driven queue and a test clock, so timing is exact and nothing sleeps. A test starts
 * streams, answers the host's pending consume requests with frames, nothing or an error, moves the
 * queue forward, and then reads what was sent to clients and what was acknowledged. Reading with
 * takeSent() or takeScheduled() also empties the record, which is why many tests call takeSent()
 * just to open a fresh window. The later fixtures build on each other: one feeds frames at a
 * steady rate, the next adds an output inside the process.
 */
#include "Fixture.h"

#include <chrono>

using namespace std::chrono_literals;
namespace camio = platform::camio;
namespace media = platform::media;
using camio::PropertySet;

// ---- Identity and property tables -------------------------------------------------------------

TEST_F(ExtensionFixture, PublishesOneDeviceWithOutputFirstAndSinkSecond) {
    const auto devices = provider->provider->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->localizedName(), "Quillory Camera");
    EXPECT_EQ(devices[0]->deviceID(), "8E2D5B0C-3B5A-4F7A-9C1E-6A0F2C4B7D11");
    EXPECT_FALSE(devices[0]->legacyDeviceID());
    const auto streams = devices[0]->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->localizedName(), "Quillory Camera");
    EXPECT_EQ(streams[0]->streamID(), "1C3E5A7B-9D2F-4E6A-8B0C-2D4F6A8B0C1E");
    EXPECT_EQ(streams[0]->direction(), camio::Stream::Direction::source);
    EXPECT_EQ(streams[1]->localizedName(), "Quillory Camera Input");
    EXPECT_EQ(streams[1]->streamID(), "5F7A9B1C-3D5E-4F60-8A2B-4C6D8E0F1A2B");
    EXPECT_EQ(streams[1]->direction(), camio::Stream::Direction::sink);
    for (const auto& stream : streams) EXPECT_EQ(stream->clockType(), camio::Stream::ClockType::hostTime);

    // One format object, shared by both streams.
    ASSERT_EQ(output().formats().size(), 1u);
    ASSERT_EQ(sink().formats().size(), 1u);
    // Compares the pointers, so two equal but separate format objects would fail here.
    EXPECT_EQ(output().formats()[0], sink().formats()[0]);
    const auto& format = *output().formats()[0];
    EXPECT_EQ(format.formatDescription()->codecType(), 0x42475241u);
    EXPECT_EQ(format.formatDescription()->dimensions(), (media::VideoFormatDescription::Dimensions{1280, 720}));
    EXPECT_EQ(format.minFrameDuration(), media::Time::make(1, 30));
    EXPECT_EQ(format.maxFrameDuration(), media::Time::make(1, 30));
    EXPECT_FALSE(format.validFrameDurations());
}

// A request works as a filter: a property is answered only when it is named, an empty request
// gives an empty answer, and an unknown name is passed over without an error. The setters return
// an empty OptionalError, which means success, yet the manufacturer reads the same afterwards.
TEST_F(ExtensionFixture, ProviderAndDeviceAnswerOnlyWhatIsAsked) {
    platform::OptionalError error;
    EXPECT_EQ(provider->availableProperties(), PropertySet{camio::property::providerManufacturer});
    EXPECT_EQ(provider->providerProperties({}, error), camio::ProviderProperties{});
    EXPECT_EQ(provider->providerProperties({camio::property::providerManufacturer}, error).manufacturer, "Quillory");
    EXPECT_FALSE(provider->setProviderProperties({std::string("Someone else")}));
    EXPECT_EQ(provider->providerProperties({camio::property::providerManufacturer}, error).manufacturer, "Quillory");
    EXPECT_FALSE(provider->connectClient(stranger)) << "every client may connect";
    provider->disconnectClient(stranger);

    EXPECT_EQ(device().availableProperties(),
              (PropertySet{camio::property::deviceTransportType, camio::property::deviceModel}));
    struct Case {
        PropertySet request;
        camio::DeviceProperties answer;
    };
    // Each answer lists the transport type first and the model second; std::nullopt marks the one
    // that was not asked for.
    const Case cases[] = {
        {{}, {}},
        {{camio::property::deviceModel}, {std::nullopt, "Quillory Camera"}},
        {{camio::property::deviceTransportType}, {0x76697274u, std::nullopt}},
        {{camio::property::deviceModel, camio::property::deviceTransportType, "unknown"}, {0x76697274u, "Quillory Camera"}},
    };
    for (const auto& c : cases) EXPECT_EQ(device().deviceProperties(c.request, error), c.answer);
    EXPECT_FALSE(device().setDeviceProperties({1u, "changed"}));
    EXPECT_FALSE(error);
}

TEST_F(ExtensionFixture, StreamPropertyTables) {
    using namespace camio::property;
    EXPECT_EQ(output().availableProperties(), (PropertySet{streamActiveFormatIndex, streamFrameDuration}));
    EXPECT_EQ(sink().availableProperties(),
              (PropertySet{streamActiveFormatIndex, streamFrameDuration, streamSinkBufferQueueSize,
                           streamSinkBuffersRequiredForStartup, streamSinkBufferUnderrunCount, streamSinkEndOfData}));

    // Both streams get the same full request, so the output also shows that it leaves out the
    // sink's properties instead of failing on them.
    const PropertySet everything{streamActiveFormatIndex, streamFrameDuration, streamSinkBufferQueueSize,
                                 streamSinkBuffersRequiredForStartup, streamSinkBufferUnderrunCount, streamSinkEndOfData};
    // The underrun count and the end-of-data flag stay unset in the expected sink answer: the sink
    // lists them as available but gives no value for them, even when one is asked for alone.
    camio::StreamProperties outputAll;
    outputAll.activeFormatIndex = 0;
    outputAll.frameDuration = media::Time::make(1, 30);
    camio::StreamProperties sinkAll = outputAll;
    sinkAll.sinkBufferQueueSize = 1;
    sinkAll.sinkBuffersRequiredForStartup = 1;
    camio::StreamProperties sinkQueueOnly;
    sinkQueueOnly.sinkBufferQueueSize = 1;
    struct Case {
        camio::StreamSource* source;
        PropertySet request;
        camio::StreamProperties answer;
    };
    const Case cases[] = {
        {&output(), {}, {}},
        {&sink(), {}, {}},
        {&output(), everything, outputAll},
        {&sink(), everything, sinkAll},
        {&sink(), {streamSinkBufferUnderrunCount}, {}},
        {&sink(), {streamSinkEndOfData, streamSinkBufferQueueSize}, sinkQueueOnly},
    };
    platform::OptionalError error;
    for (const auto& c : cases) EXPECT_EQ(c.source->streamProperties(c.request, error), c.answer);

    for (camio::StreamSource* source : {static_cast<camio::StreamSource*>(&output()), static_cast<camio::StreamSource*>(&sink())}) {
        // An index outside the one-entry format table is accepted and kept in the source's own
        // activeFormatIndex, but the property still answers 0. A client therefore never reads an
        // index that has no format behind it, while the stored 3 remains visible to code that uses
        // the source directly.
        camio::StreamProperties set;
        set.activeFormatIndex = 3;
        EXPECT_FALSE(source->setStreamProperties(set));
        EXPECT_EQ(source->streamProperties({streamActiveFormatIndex}, error).activeFormatIndex, 0) << "still the only format";
    }
    EXPECT_EQ(output().activeFormatIndex, 3);
    EXPECT_EQ(sink().activeFormatIndex, 3);
    EXPECT_FALSE(error);
}

// Both streams answer the frame duration of the format they were made with, not one of their own.
TEST_F(ExtensionFixture, StreamsAnswerTheirFormatsFrameDuration) {
    // The duration is 1/15 because the device's own format uses 1/30: a stream that answered a
    // fixed value or the device's would be caught.
    auto format = std::make_shared<const camio::StreamFormat>(device().format, media::Time::make(1, 15),
                                                              media::Time::make(1, 15), std::nullopt);
    auto streamOut = CameraStreamSource::make("out", "out-id", format, device().device, queue);
    auto streamIn = SinkStreamSource::make("in", "in-id", format, device().device, queue);
    platform::OptionalError error;
    for (camio::StreamSource* source :
         {static_cast<camio::StreamSource*>(streamOut.get()), static_cast<camio::StreamSource*>(streamIn.get())})
        EXPECT_EQ(source->streamProperties({camio::property::streamFrameDuration}, error).frameDuration,
                  media::Time::make(1, 15));
    EXPECT_FALSE(error);
}

// ---- Authorisation ----------------------------------------------------------------------------

TEST_F(ExtensionFixture, OnlyTheApplicationMayFeedTheSink) {
    EXPECT_TRUE(output().authorizedToStartStream(stranger)) << "anyone may watch";
    // This client has no identifier at all, which must be refused just like a wrong one.
    auto unsigned_ = std::make_shared<Client>("x", std::nullopt, 300);

    EXPECT_FALSE(sink().authorizedToStartStream(stranger));
    // The refusal must leave no client behind, because startStream() consumes on behalf of
    // whichever client is stored. With none stored the start reports no error, but no request
    // reaches the host.
    EXPECT_FALSE(sink().client);
    EXPECT_FALSE(sink().startStream()) << "a start without an authorised client still succeeds";
    queue->runUntilIdle();
    EXPECT_EQ(host->pendingRequests(), 0u) << "and consumes nothing";

    EXPECT_TRUE(sink().authorizedToStartStream(app));
    EXPECT_FALSE(sink().authorizedToStartStream(stranger));
    EXPECT_FALSE(sink().authorizedToStartStream(unsigned_));
    EXPECT_EQ(sink().client, app) << "a refused client leaves the earlier one in place";
    auto impostor = std::make_shared<Client>("y", "com.norvash.pellux.mac.camera", 400);
    EXPECT_FALSE(sink().authorizedToStartStream(impostor)) << "exact identifier, not a prefix";

    // startStream() takes no client, so the one remembered by the last successful authorisation is
    // the one whose buffers are requested.
    sink().startStream();
    queue->runUntilIdle();
    EXPECT_EQ(host->pendingClient(), app);
}

// ---- The consume loop -------------------------------------------------------------------------

TEST_F(ExtensionFixture, ConsumeAgainAtOnceAfterAFrameElseAfterFiveMilliseconds) {
    startSink(app);
    ASSERT_EQ(host->pendingRequests(), 1u);

    // An empty completion puts the next request 5 ms away. The two steps bracket that moment:
    // nothing at 4.9 ms, one request at 5.0 ms.
    ASSERT_TRUE(host->complete(nullptr, 0, /*hasMore*/ false));
    queue->advance(4900us);
    EXPECT_EQ(host->pendingRequests(), 0u);
    queue->advance(100us);
    EXPECT_EQ(host->pendingRequests(), 1u);

    // Read before the completion and compared with the first acknowledgement below. Advancing by
    // zero only runs work that is already due, so the frame is handled at this same instant.
    const auto consumedAt = clock->nanoseconds();
    ASSERT_TRUE(host->complete(frame(), 7, /*hasMore*/ true));
    queue->advance(0s);
    EXPECT_EQ(host->pendingRequests(), 1u) << "at once";

    // The last frame waiting: the next call is held by the host until the application's next one.
    ASSERT_TRUE(host->complete(frame(), 8, /*hasMore*/ false));
    queue->advance(0s);
    EXPECT_EQ(host->pendingRequests(), 1u) << "at once after the last waiting frame too";

    ASSERT_TRUE(host->complete(nullptr, 0, false, platform::Error("camio", 1, "gone")));
    queue->advance(5ms);
    EXPECT_EQ(host->pendingRequests(), 1u) << "an error is ignored; the loop goes on";

    // Four completions were made: empty, frame 7, frame 8 and an error. Only the two frames may
    // appear here, in the order they were consumed.
    const auto acknowledged = host->takeScheduled();
    ASSERT_EQ(acknowledged.size(), 2u) << "only a frame is acknowledged";
    EXPECT_EQ(acknowledged[0].sequenceNumber, 7u);
    EXPECT_EQ(acknowledged[0].hostTimeInNanoseconds, consumedAt);
    EXPECT_EQ(acknowledged[1].sequenceNumber, 8u);
}

TEST_F(ExtensionFixture, SinkStopEndsTheLoopAndARestartResumesWithTheStoredClient) {
    startSink(app);
    sink().stopStream();
    // The request made before the stop is still open at the host. Its completion arrives
    // afterwards and must not ask for another buffer, or the loop would outlive the stop.
    EXPECT_FALSE(device().currentSinkClient());
    host->complete(nullptr);
    queue->advance(50ms);
    EXPECT_EQ(host->pendingRequests(), 0u) << "the loop ended";

    // No new authorisation is needed: the stop clears the device's current sink client, but the
    // sink keeps the client it accepted earlier.
    sink().startStream();
    queue->runUntilIdle();
    EXPECT_EQ(host->pendingClient(), app);
}

TEST_F(ExtensionFixture, ASinkRestartBeforeTheDelayedCallRanKeepsOneChain) {
    // The danger is the delayed call left over from before the stop. If it still counted after the
    // restart, it would request buffers next to the new loop, and each chain would then keep
    // itself going. Forty steps of 1 ms cover several 5 ms delays, so a second chain has time to
    // show up as two open requests.
    startSink(app);
    host->complete(nullptr);  // the next call is now 5 ms away
    sink().stopStream();
    sink().startStream();
    queue->runUntilIdle();
    for (int i = 0; i < 40; ++i) {
        queue->advance(1ms);
        ASSERT_LE(host->pendingRequests(), 1u) << "two consume chains after " << i << " ms";
        host->complete(nullptr);
    }
}

// ---- Placeholder and relay --------------------------------------------------------------------


class RelayTest : public ExtensionFixture {
protected:
    // Runs for `duration` in 1 ms steps; a frame becomes available every `period` (none: never).
    void run(std::chrono::milliseconds duration, std::optional<std::chrono::milliseconds> period,
             std::function<std::shared_ptr<media::SampleBuffer>()> make = nullptr) {
        // elapsed_ carries over from one run() to the next, so the frame rhythm keeps its phase
        // across calls. The first frame falls at 0 ms: a period of 33 ms over 1000 ms gives frames
        // at 0, 33, … 990, which is 31.
        for (auto t = 0ms; t < duration; t += 1ms) {
            if (period && (elapsed_ % *period) == 0ms) waiting_.push_back(make ? make() : frame());
            // Answers requests for as long as the sink asks. With nothing waiting, the empty
            // completion ends the round, since the next request comes only after the sink's delay;
            // a frame that turns up meanwhile stays in waiting_ until then.
            while (host->pendingRequests()) {
                if (waiting_.empty()) {
                    host->complete(nullptr);
                    break;
                }
                auto next = waiting_.front();
                waiting_.erase(waiting_.begin());
                // The frame is removed first, so hasMore speaks only of the frames behind it.
                host->complete(next, ++sequence_, !waiting_.empty());
                // The sink continues on the queue after a completion. Without this its next
                // request would not be open yet, and the loop would stop after one frame.
                queue->runUntilIdle();
            }
            queue->advance(1ms);
            elapsed_ += 1ms;
        }
    }
    std::size_t placeholders(const std::vector<platform::camio::testing::FakeStreamHost::Sent>& sent) {
        std::size_t n = 0;
        // Recognised by buffer identity, not by content; each match adds one.
        for (const auto& s : sent) n += s.sampleBuffer->imageBuffer() == device().placeholder;
        return n;
    }

    std::vector<std::shared_ptr<media::SampleBuffer>> waiting_;
    std::uint64_t sequence_ = 0;
    std::chrono::milliseconds elapsed_{0};
};

TEST_F(RelayTest, WithoutSinkThePlaceholderGoesOutThirtyTimesASecond) {
    ASSERT_TRUE(device().placeholder);
    output().startStream();
    // Ticks fall at 0, 33.3, … 966.7 ms, which makes 30. Stopping at 999 ms keeps out the 31st,
    // due at one full second.
    queue->advance(999ms);
    const auto sent = host->takeSent();
    ASSERT_EQ(sent.size(), 30u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& sample = *sent[i].sampleBuffer;
        EXPECT_EQ(sample.imageBuffer(), device().placeholder);
        EXPECT_EQ(sample.duration(), media::Time::make(1, 30));
        EXPECT_FALSE(sample.decodeTimeStamp().isValid());
        // Uses the same conversion through double as the expected value needs, so the comparison
        // can be exact.
        EXPECT_EQ(sent[i].hostTimeInNanoseconds, static_cast<std::uint64_t>(sample.presentationTimeStamp().seconds() * 1e9));
        if (i > 0) {
            const double step = sample.presentationTimeStamp().seconds() - sent[i - 1].sampleBuffer->presentationTimeStamp().seconds();
            EXPECT_NEAR(step, 1.0 / 30, 1e-6) << "strict 30 Hz";
        }
    }
}

TEST_F(RelayTest, ASecondOutputStartDoesNotDoubleThePlaceholder) {
    output().startStream();
    queue->advance(10ms);
    output().startStream();
    host->takeSent();
    // A window of 999 ms holds 30 ticks of one timer; a second timer started by the repeated call
    // would bring about twice as many.
    queue->advance(999ms);
    EXPECT_EQ(host->takeSent().size(), 30u);
    output().stopStream();
    // Long enough for six ticks, had the single stop not ended the timer in spite of two starts.
    queue->advance(200ms);
    EXPECT_TRUE(host->takeSent().empty());
}

TEST_F(RelayTest, SinkFramesReplaceThePlaceholderAndItReturnsWhenTheyStop) {
    output().startStream();
    startSink(app);
    // Frames 33 ms apart stay far below the half-second limit for freshness, so no tick in between
    // may fall back to the placeholder.
    run(1000ms, 33ms);
    auto sent = host->takeSent();
    EXPECT_EQ(placeholders(sent), 1u) << "only the tick before the first frame";
    EXPECT_EQ(sent.size(), 1u + 31u) << "every frame relayed";
    EXPECT_EQ(host->takeScheduled().size(), 31u);

    // The frames stop: the placeholder is back within half a second and one tick.
    run(533ms, std::nullopt);
    sent = host->takeSent();
    EXPECT_GE(placeholders(sent), 1u);
    EXPECT_EQ(placeholders(sent), sent.size());
}

TEST_F(RelayTest, RelayedFramesAreTheApplicationsBuffersWithFreshTiming) {
    output().startStream();
    startSink(app);
    auto sample = frame(640, 360);  // another size keeps its own description
    // A duration of 1 s and stamps at 5 s differ clearly from the values expected below, so timing
    // passed through unchanged cannot go unnoticed.
    media::SampleTimingInfo stale{media::Time::make(1, 1), media::Time::make(5, 1), media::Time::make(5, 1)};
    sample = media::SampleBuffer::createReadyWithImageBuffer(sample->imageBuffer(), sample->formatDescription(), stale);
    host->takeSent();
    ASSERT_TRUE(host->complete(sample, 1));
    queue->runUntilIdle();  // the completion goes on on the timer queue
    const auto sent = host->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& relayed = *sent[0].sampleBuffer;
    EXPECT_EQ(relayed.imageBuffer(), sample->imageBuffer()) << "never copied";
    EXPECT_EQ(relayed.formatDescription()->dimensions(), (media::VideoFormatDescription::Dimensions{640, 360}));
    EXPECT_EQ(relayed.duration(), media::Time::make(1, 30));
    EXPECT_NEAR(relayed.presentationTimeStamp().seconds(), clock->time().seconds(), 1e-9);
    EXPECT_FALSE(relayed.decodeTimeStamp().isValid());
}

TEST_F(RelayTest, OutputStoppedFramesAreStillConsumedAndAcknowledged) {
    startSink(app);
    // Frames at 0, 33, … 198 ms make 7. The sink must keep draining the application's queue and
    // recording the time of the last frame even while nobody watches the output.
    run(210ms, 33ms);
    EXPECT_TRUE(host->takeSent().empty());
    EXPECT_EQ(host->takeScheduled().size(), 7u);
    EXPECT_NE(device().lastSinkFrame.load(), 0u);
}

TEST_F(RelayTest, SinkStoppedBringsThePlaceholderBackAtTheNextTick) {
    output().startStream();
    startSink(app);
    run(300ms, 33ms);
    sink().stopStream();
    host->takeSent();
    // 34 ms is just over one tick. The last frame is still well under half a second old, so the
    // placeholder must return because the sink stopped, not because the frame went stale.
    queue->advance(34ms);
    const auto sent = host->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sampleBuffer->imageBuffer(), device().placeholder);
}

TEST_F(RelayTest, AfterASinkRestartThePlaceholderShowsUntilTheFirstNewFrame) {
    output().startStream();
    startSink(app);
    run(100ms, 33ms);
    sink().stopStream();
    // A second without the sink takes the last frame beyond the half-second limit. The restart
    // alone must not count as a frame, so the ticks after it still carry the placeholder.
    run(1000ms, std::nullopt);
    sink().startStream();
    host->takeSent();
    run(100ms, std::nullopt);
    const auto sent = host->takeSent();
    EXPECT_GE(sent.size(), 3u);
    EXPECT_EQ(placeholders(sent), sent.size());
}

// Freshness is measured in host ticks through the timebase (here 125/3, as on some machines).
TEST_F(RelayTest, ALastFrameHalfASecondOldIsStaleAndOneOf490MillisecondsIsNot) {
    // One tick of this clock is 125/3 ns, so code that mistook ticks for nanoseconds would be
    // wrong by a factor of about 42.
    auto manual = std::make_shared<media::testing::ManualHostClock>(media::HostClock::Timebase{125, 3}, 3'000'000'000);
    provider.reset();
    build(manual);
    output().startStream();
    startSink(app);
    host->takeSent();
    ASSERT_TRUE(host->complete(frame(), 1));
    queue->runUntilIdle();  // the completion goes on on the timer queue
    const auto stamp = device().lastSinkFrame.load();
    // The stamp is the raw tick count, not converted to nanoseconds; the cases below add ticks to
    // it directly.
    ASSERT_EQ(stamp, 3'000'000'000u);
    host->takeSent();

    struct Case {
        std::uint64_t ticksLater;
        std::size_t placeholders;
    };
    // 11,760,000 × 125 / 3 is 490,000,000 ns and 12,000,000 × 125 / 3 is 500,000,000 ns. The limit
    // itself already counts as stale.
    const Case cases[] = {
        {11'760'000, 0},  // 0.49 s
        {12'000'000, 1},  // 0.5 s exactly
        {0, 0},           // same instant
    };
    for (const auto& c : cases) {
        manual->setTicks(stamp + c.ticksLater);
        // Slightly more than 1/30 s, so that rounding cannot leave the one expected tick outside
        // the step.
        queue->advance(33'333'334ns);
        EXPECT_EQ(placeholders(host->takeSent()), c.placeholders) << c.ticksLater;
    }
    // Ticks are unsigned: a plain subtraction of the later stamp from the clock would wrap to a
    // huge age and bring up the placeholder. Such a frame has to count as fresh.
    manual->setTicks(stamp - 1);  // a stamp ahead of the clock
    queue->advance(33'333'334ns);
    EXPECT_EQ(placeholders(host->takeSent()), 0u);
    host->complete(nullptr);
}

// ---- An output in the extension's own process (the PipeWire camera) ---------------------------

// Stands in for the PipeWire node: its consumers come and go when the test says.
class RecordingOutput : public camio::Output {
public:
    // Keeps a copy of the format and the callback, then reports success. The test later calls the
    // callback itself to say whether the output has consumers.
    platform::OptionalError start(const camio::StreamFormat& format, std::function<void(bool)> onWanted) override {
        started = std::make_shared<camio::StreamFormat>(format);
        wanted = std::move(onWanted);
        return std::nullopt;
    }
    void send(std::shared_ptr<media::SampleBuffer> sample, bool unchanging) override {
        sent.push_back({std::move(sample), unchanging});
    }

    struct Sent {
        std::shared_ptr<media::SampleBuffer> sample;
        bool unchanging;
    };
    std::shared_ptr<camio::StreamFormat> started;
    std::function<void(bool)> wanted;
    std::vector<Sent> sent;
};

class OutputTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        // attachOutput() must have called start() by the time it returns, since both of its
        // arguments are checked right after. The output is attached but not yet wanted.
        ASSERT_FALSE(output().attachOutput(recorder));
        ASSERT_TRUE(recorder->started && recorder->wanted);
    }
    void TearDown() override {
        // Withdraws the output's demand while the stream and the queue still exist, so the base
        // fixture is taken down with no demand left from the output.
        setWanted(false);
        RelayTest::TearDown();
    }
    void setWanted(bool wanted) {
        recorder->wanted(wanted);
        // The stream acts on the change on the queue, so it has to run before a test looks at the
        // result.
        queue->runUntilIdle();
    }
    // Whether frames reach the service's clients and the output alike, 30 a second, over the next second.
    void expectFrames(bool flowing, const char* why) {
        host->takeSent();
        recorder->sent.clear();
        // One second holds 29 or 30 ticks, depending on where they fall against the edges of the
        // window. Twice that would mean that the clients and the output each started a timer of
        // their own.
        queue->advance(1000ms);
        const std::size_t clients = host->takeSent().size(), toOutput = recorder->sent.size();
        EXPECT_EQ(clients, toOutput) << why;
        if (flowing) {
            EXPECT_GE(clients, 29u) << why;
            EXPECT_LE(clients, 30u) << why;
        } else {
            EXPECT_EQ(clients, 0u) << why;
        }
    }

    std::shared_ptr<RecordingOutput> recorder = std::make_shared<RecordingOutput>();
};

TEST_F(OutputTest, TheOutputOffersTheStreamsFormatAndGetsEveryFrameTheClientsGet) {
    const auto& description = *recorder->started->formatDescription();
    EXPECT_EQ(description.codecType(), media::PixelBuffer::formatType32BGRA);
    EXPECT_EQ(description.dimensions(), (media::VideoFormatDescription::Dimensions{1280, 720}));
    EXPECT_EQ(recorder->started->minFrameDuration(), media::Time::make(1, 30));

    // The output's demand comes first and starts the ticks; the clients' start that follows must
    // join them. Ticks at 0, 33.3 and 66.7 ms give three frames within 99 ms, not six.
    setWanted(true);
    output().startStream();
    queue->advance(99ms);
    ASSERT_EQ(recorder->sent.size(), 3u);
    for (const auto& sent : recorder->sent) {
        EXPECT_EQ(sent.sample->imageBuffer(), device().placeholder);
        EXPECT_TRUE(sent.unchanging) << "the placeholder never changes";
    }
    EXPECT_EQ(host->takeSent().size(), 3u) << "the same frames to the service's clients";

    recorder->sent.clear();
    startSink(app);
    auto fed = frame();
    ASSERT_TRUE(host->complete(fed, 1));
    // No time passes here, so no placeholder tick can slip in: the one frame recorded is the
    // relayed one. It is not marked unchanging, unlike the placeholder.
    queue->runUntilIdle();  // the completion goes on on the timer queue
    ASSERT_EQ(recorder->sent.size(), 1u);
    EXPECT_EQ(recorder->sent[0].sample->imageBuffer(), fed->imageBuffer()) << "the application's buffer, not a copy";
    EXPECT_FALSE(recorder->sent[0].unchanging);
}

TEST_F(OutputTest, TheStreamRunsWhileTheClientsOrTheOutputWantItAndStopsWhenNeitherDoes) {
    // The demand of the clients and that of the output are separate conditions, and the stream
    // runs while either holds. Both orders of coming and going are tried, because a single shared
    // flag would let the first to leave stop the stream for the other.
    expectFrames(false, "nobody wants frames");

    // The output first, the clients last.
    setWanted(true);
    expectFrames(true, "the output wants frames");
    output().startStream();
    setWanted(false);
    expectFrames(true, "the clients still watch");
    output().stopStream();
    expectFrames(false, "neither wants frames");

    // The clients first, the output last.
    output().startStream();
    setWanted(true);
    output().stopStream();
    // Frames are still handed to the host as well, although the clients' side has stopped: one
    // running stream serves both.
    expectFrames(true, "the output still wants frames");
    setWanted(false);
    expectFrames(false, "neither wants frames any more");
}

TEST_F(ExtensionFixture, TheDeviceSourceGoneTimersAndCompletionsDoNothing) {
    output().startStream();
    startSink(app);
    // A weak pointer, so that the test does not itself keep the device source alive.
    std::weak_ptr<CameraDeviceSource> weak = provider->deviceSource;
    // At this point a timer tick is due later and a consume request is open at the host. Neither
    // may own the device source or touch it once it is gone; device(), output() and sink() are not
    // used after this line for the same reason.
    provider.reset();
    host->complete(frame(), 1);
    queue->advance(100ms);
    EXPECT_TRUE(weak.expired());
    // The first tick may already have sent one placeholder before the reset. A timer that lived on
    // would add about three more in 100 ms.
    EXPECT_LE(host->takeSent().size(), 1u);
}
