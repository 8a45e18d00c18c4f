package dev.halvero.agent;

import android.net.LocalServerSocket;
import android.net.LocalSocket;
import android.os.Build;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.ProtocolException;
import java.util.regex.Pattern;

/** The session-frame service: hello, heartbeats and stop on one connection. */
public final class AgentMain {
    static final String SOCKET_PREFIX = "halvero_";
    static final int READ_TIMEOUT_MS = 15000;
    private static final Pattern TOKEN = Pattern.compile("[A-Za-z0-9]{16,64}");
    private static final byte[] EMPTY = new byte[0];

    private AgentMain() {}

    public static void main(String[] args) {
        if (args.length != 1 || !TOKEN.matcher(args[0]).matches()) {
            System.err.println("Halvero agent requires a valid session token.");
            System.exit(2);
            return;
        }
        try {
            serve(args[0]);
        } catch (Throwable t) {
            System.err.println("Halvero agent stopped: " + t.getMessage());
            t.printStackTrace();
            System.exit(1);
        }
    }

    static void serve(String token) throws IOException {
        LocalServerSocket server = new LocalServerSocket(SOCKET_PREFIX + token);
        LocalSocket socket = null;
        try {
            socket = server.accept();
            socket.setSoTimeout(READ_TIMEOUT_MS);
            InputStream in = socket.getInputStream();
            OutputStream out = new BufferedOutputStream(socket.getOutputStream());
            Frame hello = FrameCodec.read(in);
            if (hello.channel != FrameCodec.CHANNEL_SESSION || hello.kind != FrameCodec.KIND_HELLO) {
                throw new ProtocolException("expected host hello");
            }
            String name = Build.MANUFACTURER + " " + Build.MODEL;
            byte[] payload = HelloPayload.encode(AgentCapabilities.detect(), Build.VERSION.SDK_INT, name);
            FrameCodec.write(out, new Frame(FrameCodec.VERSION, FrameCodec.CHANNEL_SESSION, FrameCodec.KIND_HELLO, 0, 0,
                    payload));
            while (true) {
                Frame frame = FrameCodec.read(in);
                if (frame.channel != FrameCodec.CHANNEL_SESSION) {
                    throw new ProtocolException("streaming is not enabled in this build");
                }
                if (frame.kind == FrameCodec.KIND_STOP) {
                    return;
                }
                int reply = frame.kind == FrameCodec.KIND_HEARTBEAT ? FrameCodec.KIND_HEARTBEAT : FrameCodec.KIND_FAULT;
                FrameCodec.write(out, new Frame(FrameCodec.VERSION, FrameCodec.CHANNEL_SESSION, reply, 0, frame.sequence,
                        EMPTY));
            }
        } finally {
            AgentPlatform.closeQuietly(socket);
            server.close();
        }
    }
}
