package android.net;

import dev.halvero.phonehost.LocalSockets;
import dev.halvero.phonehost.PhoneState;
import java.io.Closeable;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A listening socket in the phone's abstract namespace. On the host each name is a
 * socket file in the phone's socket folder; a file left behind by an ended process is
 * replaced, a live one makes the bind fail as the platform does.
 */
public class LocalServerSocket implements Closeable {
    private final ServerSocketChannel channel;
    private final Path path;
    private final LocalSocketAddress address;
    private volatile boolean closed;

    public LocalServerSocket(String name) throws IOException {
        path = LocalSockets.pathFor(name);
        if (Files.exists(path)) {
            if (inUse(path)) {
                throw new IOException("Address already in use");
            }
            Files.deleteIfExists(path);
        }
        channel = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        channel.bind(UnixDomainSocketAddress.of(path), 50);
        address = new LocalSocketAddress(name);
    }

    private static boolean inUse(Path path) {
        try {
            SocketChannel.open(UnixDomainSocketAddress.of(path)).close();
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    public LocalSocketAddress getLocalSocketAddress() {
        return address;
    }

    public LocalSocket accept() throws IOException {
        return LocalSockets.wrap(channel.accept());
    }

    @Override
    public void close() throws IOException {
        if (closed) {
            return;
        }
        closed = true;
        try {
            channel.close();
        } finally {
            Files.deleteIfExists(path);
        }
    }

    static {
        PhoneState.socketDir();
    }
}
