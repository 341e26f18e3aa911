// The "StreamToFile" component and the module start: registration, the
// keyword table, the parameters, the interface defaults and the error texts.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

// Top-level boxes of a file as "type:size".
std::vector<std::string> topBoxes(const std::string& data)
{
    // Each entry joins the four type characters and the decimal size, so an eight byte free box
    // reads "free:8". The tests match on the prefix and parse the number after the colon.
    std::vector<std::string> boxes;
    // A box header is eight bytes, a size and then a type. The loop stops when fewer than eight
    // bytes are left, so a short tail is not listed.
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data() + at);
        // The size is big-endian and counts the header too: the bytes 00 00 01 10 give 272. Each
        // byte goes through uint8_t first, since a signed char of 0x80 or more would spoil the
        // sum.
        const uint32_t size = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        boxes.push_back(data.substr(at + 4, 4) + ":" + std::to_string(size));
        // A size below eight cannot cover its own header, and a size of zero would keep the loop
        // in place forever. The entry is already in the list, so the odd box still shows up in a
        // failing test.
        if (size < 8) {
            break;
        }
        // A size that reaches past the end of the data simply ends the loop; that box stays listed
        // with the size it declares.
        at += size;
    }
    return boxes;
}

TEST(StreamToFileTest, RegisteredOnceUnderLocal)
{
    initStreamConvertor();
    // The second call must change nothing: the class list counted below would otherwise hold more
    // than one entry.
    initStreamConvertor();
    Component::IClient* client = nullptr;
    Component::IFactoryUnknown* factory = Component::getComponentFactory(
        IStreamToFile::iid(), Component::localClassId, Component::emptyServerInfo, client);
    ASSERT_NE(nullptr, factory);
    EXPECT_STREQ("Local", factory->getClassID());
    Component::ClassIDList classes(IStreamToFile::iid());
    EXPECT_EQ(1, classes.size());
    // The texts are compared byte for byte, and the apostrophe is the typographic U+2019, not the
    // ASCII one.
    EXPECT_STREQ("Can\u2019t Open File, seriously", Infra::getErrorText(5));
    EXPECT_STREQ("Can\u2019t Create Handle, seriously", Infra::getErrorText(1));
    EXPECT_STREQ("Input Param Error, normal", Infra::getErrorText(4));
    EXPECT_STREQ("Can\u2019t Get Packet, skip", Infra::getErrorText(12));
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    Infra::CModuleVersion version = convertor->getVersion();
    EXPECT_STREQ("Application", version.m_name);
    EXPECT_EQ(23572, version.m_revision);
    EXPECT_EQ(2016, version.m_year);
}

TEST(StreamToFileTest, ReservedSlotsAreNotSupported)
{
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    // Pointers to members let one loop call every listed slot on the same object. A slot that
    // gains a real function has to leave this list.
    bool (IStreamToFile::*const slots[])() = {
        &IStreamToFile::reserved13,
        &IStreamToFile::reserved14,
        &IStreamToFile::reserved15,
        &IStreamToFile::reserved16,
        &IStreamToFile::reserved17,
        &IStreamToFile::reserved18,
        &IStreamToFile::reserved19,
        &IStreamToFile::reserved20,
        &IStreamToFile::reserved21,
        &IStreamToFile::reserved22,
        &IStreamToFile::reserved23,
        &IStreamToFile::reserved24,
        &IStreamToFile::reserved25,
        &IStreamToFile::reserved26,
        &IStreamToFile::reserved27,
        &IStreamToFile::reserved28,
        &IStreamToFile::reserved29,
        &IStreamToFile::reserved30,
        &IStreamToFile::reserved31,
        &IStreamToFile::reserved32,
        &IStreamToFile::reserved33,
        &IStreamToFile::reserved34,
        &IStreamToFile::reserved35,
    };
    for (auto slot : slots) {
        // The error is cleared before each call, so a slot passes only if it sets the code itself
        // and not because the previous slot left it behind.
        Infra::setLastError(0);
        EXPECT_FALSE((convertor.get()->*slot)());
        EXPECT_EQ(Component::errorNotSupported, Infra::getLastError());
    }
}

// Keywords in either spelling; others open nothing and leave no parser
// handle.
TEST(StreamToFileTest, TargetKeywords)
{
    struct Case {
        const char* keyword;
        bool opens;
    };
    // All-capital and all-small spellings open, mixed ones such as "Mp4" do not, so the lookup
    // does not simply ignore case.
    const Case cases[] = {
        { "MP4", true },
        { "mp4", true },
        { "mov", true },
        { "MOV64", true },
        { "mp464", true },
        { "MP4NOSEEK", true },
        { "Mp4", false },
        { "mP4", false },
        { "UNKNOWN", false },
        { "", false },
        { "asf", true },
        { "WAV", true },
        { "AVI", true },
        { "vxps", true },
        { "Wav", false },
    };
    Orvik::Test::CTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile(c.keyword);
        ASSERT_NE(nullptr, convertor.get());
        EXPECT_EQ(c.opens, convertor->open(dir.path("k.mp4").c_str()));
        // Close has to succeed after a refused open as well. It also ends each round before the
        // next one uses the same path.
        EXPECT_TRUE(convertor->close());
    }
    ConversionContext* context = nullptr;
    const SP_HANDLE next = SP_CreateStreamParser(0x100000);
    // The probe handle is closed before the failing open, so its slot is free during that call. A
    // parser left behind by the failure would occupy it, and the next create would return a
    // different handle.
    SP_Close(next);
    EXPECT_EQ(streamConvertErrorNoConverter,
        CStreamConvManager::instance()->openFile(-1, dir.path("n").c_str(), &context, 0));
    // The handle table hands out the freed slot again: none was kept.
    const SP_HANDLE after = SP_CreateStreamParser(0x100000);
    EXPECT_EQ(next, after);
    SP_Close(after);
    EXPECT_EQ(nullptr, context);
}

// Open and close with nothing in between: a file of the writer's header and
// an empty index; "preheaderlen" set before open reserves the index room.
TEST(StreamToFileTest, EmptyRecordingAndReservedIndex)
{
    struct Case {
        // Without a reserve the order is ftyp, free, one more box, moov, so the index is at place
        // 3. With 4096 bytes reserved it moves ahead of that other box, to place 2.
        int64_t preHeaderLength;
        size_t moovAt; // place of the index among the boxes
    };
    Orvik::Test::CTempDir dir;
    for (const Case& c : { Case { 0, 3 }, Case { 4096, 2 } }) {
        SCOPED_TRACE(c.preHeaderLength);
        const std::string path = dir.path("empty.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        // Starting at -1 shows that the zero was really written and not just left in the variable.
        int64_t files = -1;
        EXPECT_TRUE(convertor->getParam("filecount", &files));
        EXPECT_EQ(0, files);
        EXPECT_TRUE(convertor->setParam("preheaderlen", c.preHeaderLength));
        ASSERT_TRUE(convertor->open(path.c_str()));
        // A marker value shows that refused input, whether of zero length or with a null pointer,
        // returns false without touching the last error.
        Infra::setLastError(1234);
        EXPECT_FALSE(convertor->inputData(reinterpret_cast<const unsigned char*>("x"), 0));
        EXPECT_FALSE(convertor->inputData(nullptr, 5));
        EXPECT_EQ(1234, Infra::getLastError());
        EXPECT_TRUE(convertor->close());
        const std::string first = Orvik::Test::readFile(path);
        // A second close reports success again, leaves the file's bytes as they were and does not
        // raise the file count, which is read afterwards as 1.
        EXPECT_TRUE(convertor->close());
        EXPECT_EQ(first, Orvik::Test::readFile(path));
        EXPECT_TRUE(convertor->getParam("filecount", &files));
        EXPECT_EQ(1, files);
        std::vector<std::string> boxes = topBoxes(first);
        // This stops the test on a wrong count, because the lines below index the boxes directly.
        ASSERT_EQ(4u, boxes.size()) << testing::PrintToString(boxes);
        EXPECT_EQ(0u, boxes[0].find("ftyp:"));
        EXPECT_EQ(0u, boxes[1].find("free:"));
        EXPECT_EQ(0u, boxes[c.moovAt].find("moov:"));
        if (c.preHeaderLength > 0) {
            // The index took its room out of the reserve.
            const size_t freeSize = std::stoul(boxes[1].substr(5));
            // Five characters are skipped to get past "moov:", leaving the decimal size.
            const size_t moovSize = std::stoul(boxes[2].substr(5));
            // The reserve is a free box of 4096 bytes plus its eight byte header, 4104 in all. If
            // the index takes 700 of them, the free box must report 3404.
            EXPECT_EQ(static_cast<size_t>(c.preHeaderLength) + 8, freeSize + moovSize);
        }
    }
}

// Failures of open and of parameters.
TEST(StreamToFileTest, OpenFailuresAndParameters)
{
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    EXPECT_FALSE(convertor->open(nullptr));
    EXPECT_FALSE(convertor->open(dir.path("missing/folder/x.mp4").c_str()));
    // A null context pointer is reported as a parameter error even though the path itself could be
    // opened.
    EXPECT_EQ(
        streamConvertErrorParam, CStreamConvManager::instance()->openFile(3, dir.path("x.mp4").c_str(), nullptr, 0));
    ConversionContext* context = nullptr;
    EXPECT_EQ(streamConvertErrorOpenFile,
        CStreamConvManager::instance()->openFile(3, dir.path("missing/x.mp4").c_str(), &context, 0));
    EXPECT_FALSE(convertor->openCallback(ConvertorOutputProc()));
    // The braces make the value an int64_t, which selects the integer overload of setParam.
    EXPECT_FALSE(convertor->setParam(nullptr, int64_t { 1 }));
    EXPECT_FALSE(convertor->setParam("encryptkey_aes", nullptr, 16));
    // The key is accepted with nothing open, so a true result does not mean that the key will be
    // used.
    EXPECT_TRUE(convertor->setParam("encryptkey_aes", reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    EXPECT_TRUE(convertor->setParam("unknown", int64_t { 7 }));
    int64_t value = 5;
    // Reading a name that was never set succeeds and overwrites the 5 with zero.
    EXPECT_TRUE(convertor->getParam("never set", &value));
    EXPECT_EQ(0, value);
    StreamConvertorDataPtr data;
    ConvertorProperties properties;
    // There is no index to hand out here, as no open on this convertor has succeeded.
    EXPECT_FALSE(convertor->getConvertorData(data, properties));
    EXPECT_FALSE(setStreamKeyCheck("abc", 3));
    EXPECT_TRUE(setStreamKeyCheck("", 0));
}

// The AES key acts on the open conversion only: set before open it is
// dropped and the encrypted regions stay as they came; set after open the
// file is the clear clip.
TEST(StreamToFileTest, KeySetBeforeOpenIsDropped)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
    const char key[] = "clip-region-key!";
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.encrypt = true;
    options.encryptConfig.mode = 2;
    options.encryptConfig.offset = 16;
    options.encryptConfig.length = 170;
    // The array has 17 bytes with its terminator; only the 16 key characters are copied.
    memcpy(options.encryptConfig.key, key, 16);
    const std::vector<Rig::MadeFrame> frames = StreamParser::VxavTest::makeFrames(video.units, options);
    const std::string stream = StreamParser::VxavTest::joinFrames(frames);
    size_t encrypted = 0;
    for (const Rig::MadeFrame& frame : frames) {
        encrypted += frame.encrypted ? 1 : 0;
    }
    // With no encrypted frame both cases would give the same pictures and the test would prove
    // nothing.
    ASSERT_GT(encrypted, 0u);
    const struct {
        const char* name;
        bool beforeOpen;
        bool clear;
    } cases[] = { { "before open", true, false }, { "after open", false, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("key.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(key);
        if (c.beforeOpen) {
            // The call returns true even though the following open discards the key.
            EXPECT_TRUE(convertor->setParam("encryptkey_aes", bytes, 16));
        }
        ASSERT_TRUE(convertor->open(path.c_str()));
        if (!c.beforeOpen) {
            EXPECT_TRUE(convertor->setParam("encryptkey_aes", bytes, 16));
        }
        Rig::feed(*convertor.get(), stream, 4);
        ASSERT_TRUE(convertor->close());
        const std::vector<std::string> md5s = Rig::videoMd5s(path);
        // Equal counts keep the indexing below in range; it also relies on one made frame for each
        // picture, in the same order.
        ASSERT_EQ(video.md5s.size(), md5s.size());
        for (size_t i = 0; i < md5s.size(); ++i) {
            // With the key dropped, an encrypted frame must differ from the source picture and a
            // plain one must match it. With the key set after open, every picture must match.
            EXPECT_EQ(c.clear || !frames[i].encrypted, md5s[i] == video.md5s[i]) << "picture " << i;
        }
    }
}

// While recording, the writer's current index and the place it belongs.
TEST(StreamToFileTest, ConvertorDataIsTheCurrentIndex)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
    const std::string stream = Rig::vxav(video.units, Rig::optionsFor("320x240"));
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(dir.path("seek.mp4").c_str()));
    Rig::feed(*convertor.get(), stream, 1);
    StreamConvertorDataPtr data;
    ConvertorProperties properties;
    ASSERT_TRUE(convertor->getConvertorData(data, properties));
    // More than eight bytes are needed before the type at offsets 4 to 7 can be compared.
    ASSERT_GT(data->getLength(), 8);
    EXPECT_EQ(0, memcmp(data->getData() + 4, "moov", 4));
    EXPECT_EQ(0, properties["seektype"]);
    // The index belongs after the samples written so far.
    EXPECT_GT(properties["seekpos"], static_cast<int64_t>(stream.size() / 2));
    // Taking the index in the middle of a recording must not keep the recording from being
    // finished.
    EXPECT_TRUE(convertor->close());
}

// Opening again while a recording runs finishes that recording first.
TEST(StreamToFileTest, OpenAgainFinishesTheFirstFile)
{
    const Rig::SourceClip& video = Rig::h264Clip("320x240", 2);
    const std::string stream = Rig::vxav(video.units, Rig::optionsFor("320x240"));
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(dir.path("first.mp4").c_str()));
    Rig::feed(*convertor.get(), stream, 2);
    // There is no close before this open, so the first file can only be completed by the open
    // itself.
    ASSERT_TRUE(convertor->open(dir.path("second.mp4").c_str()));
    Rig::feed(*convertor.get(), stream, 3);
    ASSERT_TRUE(convertor->close());
    // Both files must hold the whole clip: the first lost nothing when it was cut over, and the
    // second starts afresh without pictures carried over from it.
    EXPECT_EQ(video.md5s, Rig::videoMd5s(dir.path("first.mp4")));
    EXPECT_EQ(video.md5s, Rig::videoMd5s(dir.path("second.mp4")));
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
