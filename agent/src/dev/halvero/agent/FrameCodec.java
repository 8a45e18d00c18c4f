package dev.halvero.agent;

import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.ProtocolException;
import java.nio.ByteBuffer;

/** Reads and writes session frames: a 16-byte big-endian header, then the payload. */
public final class FrameCodec {
    public static final int HEADER_SIZE = 16;
    public static final int VERSION = 1;
    public static final int MAXIMUM_PAYLOAD = 16777216;
    public static final int CHANNEL_SESSION = 1;
    public static final int KIND_HELLO = 1;
    public static final int KIND_HEARTBEAT = 7;
    public static final int KIND_STOP = 8;
    public static final int KIND_FAULT = 255;
    static final byte[] MAGIC = {'H', 'L', 'V', 'R'};

    private FrameCodec() {}

    public static void write(OutputStream out, Frame frame) throws IOException {
        if (frame.version != VERSION) {
            throw new ProtocolException("unsupported protocol version");
        }
        if (frame.payload.length > MAXIMUM_PAYLOAD) {
            throw new ProtocolException("payload exceeds protocol limit");
        }
        ByteBuffer header = ByteBuffer.allocate(HEADER_SIZE);
        header.put(MAGIC);
        header.put((byte) frame.version);
        header.put((byte) frame.channel);
        header.put((byte) frame.kind);
        header.put((byte) frame.flags);
        header.putInt((int) frame.sequence);
        header.putInt(frame.payload.length);
        out.write(header.array());
        out.write(frame.payload);
        out.flush();
    }

    public static Frame read(InputStream in) throws IOException {
        DataInputStream data = new DataInputStream(in);
        byte[] header = new byte[HEADER_SIZE];
        int got = 0;
        while (got < MAGIC.length) {
            int n = data.read(header, got, MAGIC.length - got);
            if (n < 0) {
                throw new EOFException("connection closed before frame header");
            }
            got += n;
        }
        for (int i = 0; i < MAGIC.length; i++) {
            if (header[i] != MAGIC[i]) {
                throw new ProtocolException("invalid Halvero frame magic");
            }
        }
        data.readFully(header, MAGIC.length, HEADER_SIZE - MAGIC.length);
        ByteBuffer fields = ByteBuffer.wrap(header);
        fields.position(MAGIC.length);
        int version = fields.get() & 0xff;
        int channel = fields.get() & 0xff;
        int kind = fields.get() & 0xff;
        int flags = fields.get() & 0xff;
        long sequence = fields.getInt() & 0xFFFFFFFFL;
        long length = fields.getInt() & 0xFFFFFFFFL;
        if (version != VERSION) {
            throw new ProtocolException("unsupported protocol version");
        }
        if (length > MAXIMUM_PAYLOAD) {
            throw new ProtocolException("payload exceeds protocol limit");
        }
        byte[] payload = new byte[(int) length];
        data.readFully(payload);
        return new Frame(version, channel, kind, flags, sequence, payload);
    }
}
