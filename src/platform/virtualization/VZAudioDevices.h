/*
 * Describes a virtio sound device's configuration as a tree of shared pointers. A
 * VZVirtioSoundDeviceConfiguration holds a list of stream configurations; an output stream points
 * at a sink and an input stream at a source, and the host variants stand for the host's default
 * output and input. The virtual destructors make each base polymorphic, so a dynamic_cast on a
 * base pointer can tell which concrete kind it holds.
 */
#pragma once

#include <QList>

#include <memory>

namespace halvane {

class VZAudioOutputStreamSink
{
public:
    virtual ~VZAudioOutputStreamSink() = default;

protected:
    // Protected, so only a subclass can be built; the copy constructor is kept so the subclasses
    // stay copyable.
    VZAudioOutputStreamSink() = default;
    VZAudioOutputStreamSink(const VZAudioOutputStreamSink &) = default;
};

// The host's default audio output.
class VZHostAudioOutputStreamSink final : public VZAudioOutputStreamSink
{
};

class VZAudioInputStreamSource
{
public:
    virtual ~VZAudioInputStreamSource() = default;

protected:
    VZAudioInputStreamSource() = default;
    VZAudioInputStreamSource(const VZAudioInputStreamSource &) = default;
};

// The host's default audio input.
class VZHostAudioInputStreamSource final : public VZAudioInputStreamSource
{
};

class VZVirtioSoundDeviceStreamConfiguration
{
public:
    virtual ~VZVirtioSoundDeviceStreamConfiguration() = default;

protected:
    VZVirtioSoundDeviceStreamConfiguration() = default;
    VZVirtioSoundDeviceStreamConfiguration(const VZVirtioSoundDeviceStreamConfiguration &) = default;
};

class VZVirtioSoundDeviceOutputStreamConfiguration final : public VZVirtioSoundDeviceStreamConfiguration
{
public:
    const std::shared_ptr<VZAudioOutputStreamSink> &sink() const { return m_sink; }
    // Takes the pointer by value and moves it in, so passing a temporary adds no reference.
    void setSink(std::shared_ptr<VZAudioOutputStreamSink> sink) { m_sink = std::move(sink); }

private:
    std::shared_ptr<VZAudioOutputStreamSink> m_sink;
};

class VZVirtioSoundDeviceInputStreamConfiguration final : public VZVirtioSoundDeviceStreamConfiguration
{
public:
    const std::shared_ptr<VZAudioInputStreamSource> &source() const { return m_source; }
    void setSource(std::shared_ptr<VZAudioInputStreamSource> source) { m_source = std::move(source); }

private:
    std::shared_ptr<VZAudioInputStreamSource> m_source;
};

class VZAudioDeviceConfiguration
{
public:
    virtual ~VZAudioDeviceConfiguration() = default;

protected:
    VZAudioDeviceConfiguration() = default;
    VZAudioDeviceConfiguration(const VZAudioDeviceConfiguration &) = default;
};

class VZVirtioSoundDeviceConfiguration final : public VZAudioDeviceConfiguration
{
public:
    using Streams = QList<std::shared_ptr<VZVirtioSoundDeviceStreamConfiguration>>;

    const Streams &streams() const { return m_streams; }
    // Copies the list, but the streams themselves are shared: a stream changed after this call is
    // changed in this configuration too.
    void setStreams(const Streams &streams) { m_streams = streams; }

private:
    Streams m_streams;
};

} // namespace halvane
