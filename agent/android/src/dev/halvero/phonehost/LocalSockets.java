package dev.halvero.phonehost;

import android.net.LocalSocket;
import java.io.IOException;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/** The phone's abstract local sockets as socket files in the phone's sockets folder. */
public final class LocalSockets {
    private static final int MAX_PATH_BYTES = 107;

    private LocalSockets() {}

    public static Path pathFor(String name) throws IOException {
        if (name.isEmpty() || name.contains("/") || name.equals(".") || name.equals("..")) {
            throw new IOException("invalid socket name");
        }
        Path path = PhoneState.socketDir().resolve(name);
        if (path.toString().getBytes(StandardCharsets.UTF_8).length > MAX_PATH_BYTES) {
            throw new IOException("socket path too long for the host (set " + PhoneState.SOCKETS_VARIABLE
                    + " to a shorter folder): " + path);
        }
        return path;
    }

    /** A connected socket around the channel. */
    public static LocalSocket wrap(SocketChannel channel) {
        return Hidden.construct(LocalSocket.class, new Class<?>[] {SocketChannel.class}, channel);
    }

    /** Connects to a socket of the phone by its abstract name (for host tools and timing). */
    public static LocalSocket connect(String name) throws IOException {
        return wrap(SocketChannel.open(UnixDomainSocketAddress.of(pathFor(name))));
    }
}
