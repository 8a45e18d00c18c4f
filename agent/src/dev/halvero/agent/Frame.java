package dev.halvero.agent;

/** One session frame: header fields and payload. */
public final class Frame {
    public final int version;
    public final int channel;
    public final int kind;
    public final int flags;
    /** Unsigned 32-bit sequence. */
    public final long sequence;
    public final byte[] payload;

    public Frame(int version, int channel, int kind, int flags, long sequence, byte[] payload) {
        checkByte("version", version);
        checkByte("channel", channel);
        checkByte("kind", kind);
        checkByte("flags", flags);
        if (sequence < 0 || sequence > 0xFFFFFFFFL) {
            throw new IllegalArgumentException("sequence out of range: " + sequence);
        }
        if (payload == null) {
            throw new IllegalArgumentException("payload is null");
        }
        this.version = version;
        this.channel = channel;
        this.kind = kind;
        this.flags = flags;
        this.sequence = sequence;
        this.payload = payload;
    }

    private static void checkByte(String name, int value) {
        if (value < 0 || value > 255) {
            throw new IllegalArgumentException(name + " out of range: " + value);
        }
    }
}
