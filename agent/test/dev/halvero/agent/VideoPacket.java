package dev.halvero.agent;

import java.io.IOException;
import java.nio.ByteBuffer;

/** One video packet as the engine reads it, with the header checks the engine applies. */
final class VideoPacket {
    final int flags;
    final long sequence;
    final long ptsUs;
    final byte[] payload;

    private VideoPacket(int flags, long sequence, long ptsUs, byte[] payload) {
        this.flags = flags;
        this.sequence = sequence;
        this.ptsUs = ptsUs;
        this.payload = payload;
    }

    static VideoPacket read(PhoneFixture.Connection c, long timeoutMs) throws IOException {
        byte[] header = c.read(24, timeoutMs);
        if (header == null) {
            return null;
        }
        ByteBuffer b = ByteBuffer.wrap(header);
        if (b.getInt() != 0x4F525631) {
            throw new AssertionError("bad magic");
        }
        if (b.get() != 1) {
            throw new AssertionError("bad version");
        }
        int flags = b.get() & 0xff;
        if ((flags & ~3) != 0) {
            throw new AssertionError("unknown flag bits " + flags);
        }
        if (b.getShort() != 24) {
            throw new AssertionError("bad header size");
        }
        long size = b.getInt() & 0xFFFFFFFFL;
        if (size == 0 || size > 16777216) {
            throw new AssertionError("bad payload size " + size);
        }
        long sequence = b.getInt() & 0xFFFFFFFFL;
        long pts = b.getLong();
        byte[] payload = c.read((int) size, timeoutMs);
        if (payload == null) {
            throw new AssertionError("payload cut short");
        }
        return new VideoPacket(flags, sequence, pts, payload);
    }

    boolean isConfig() { return (flags & 1) != 0; }
    boolean isKey() { return (flags & 2) != 0; }

    /** The NAL unit types in the payload, in order. */
    java.util.List<Integer> nalTypes() {
        java.util.List<Integer> types = new java.util.ArrayList<>();
        for (int i = 0; i + 3 < payload.length; i++) {
            if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
                types.add(payload[i + 3] & 0x1f);
                i += 3;
            }
        }
        return types;
    }
}
