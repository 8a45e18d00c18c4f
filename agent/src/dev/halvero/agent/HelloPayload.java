package dev.halvero.agent;

import java.net.ProtocolException;
import java.nio.ByteBuffer;
import java.nio.charset.Charset;

/** The agent's hello: role fields, capabilities, API level and device name. */
public final class HelloPayload {
    public static final int ROLE_ANDROID_AGENT = 1;
    public static final int CAPABILITY_H264_ENCODER = 1;
    public static final int MAX_NAME_BYTES = 1024;
    /** The two leading fields besides the role: both 1 in every hello this agent sends. */
    static final int PROTOCOL_FIELD = 1;
    static final int TRANSPORT_FIELD = 1;

    private HelloPayload() {}

    public static byte[] encode(int capabilities, int apiLevel, String deviceName) throws ProtocolException {
        byte[] name = deviceName.getBytes(Charset.forName("UTF-8"));
        if (name.length > MAX_NAME_BYTES) {
            throw new ProtocolException("device name is too long");
        }
        ByteBuffer out = ByteBuffer.allocate(10 + name.length);
        out.put((byte) PROTOCOL_FIELD);
        out.put((byte) TRANSPORT_FIELD);
        out.put((byte) ROLE_ANDROID_AGENT);
        out.put((byte) capabilities);
        out.putInt(apiLevel);
        out.putShort((short) name.length);
        out.put(name);
        return out.array();
    }
}
