package android.net;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;

/**
 * One connected local socket. The channel runs non-blocking under two selectors (one
 * per direction), which gives reads a time limit and lets one thread read while another
 * writes, as on the phone.
 */
public class LocalSocket implements Closeable {
    private final SocketChannel channel;
    private final Selector readSelector;
    private final Selector writeSelector;
    private final InputStream input;
    private final OutputStream output;
    private volatile int readTimeoutMs;

    /** Made by the listener or by dev.halvero.phonehost.LocalSockets for a connected channel. */
    private LocalSocket(SocketChannel channel) throws IOException {
        this.channel = channel;
        channel.configureBlocking(false);
        readSelector = Selector.open();
        writeSelector = Selector.open();
        channel.register(readSelector, SelectionKey.OP_READ);
        channel.register(writeSelector, SelectionKey.OP_WRITE);
        input = new Input();
        output = new Output();
    }

    public InputStream getInputStream() {
        return input;
    }

    public OutputStream getOutputStream() {
        return output;
    }

    public void setSoTimeout(int n) {
        readTimeoutMs = n;
    }

    public int getSoTimeout() {
        return readTimeoutMs;
    }

    public void shutdownInput() throws IOException {
        channel.shutdownInput();
    }

    public void shutdownOutput() throws IOException {
        channel.shutdownOutput();
    }

    public boolean isConnected() {
        return channel.isConnected();
    }

    @Override
    public void close() throws IOException {
        try {
            channel.close();
        } finally {
            readSelector.close();
            writeSelector.close();
        }
    }

    private final class Input extends InputStream {
        private final byte[] one = new byte[1];

        @Override
        public int read() throws IOException {
            int n = read(one, 0, 1);
            return n <= 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (len == 0) {
                return 0;
            }
            ByteBuffer buffer = ByteBuffer.wrap(b, off, len);
            long limit = readTimeoutMs;
            long deadline = limit > 0 ? System.nanoTime() + limit * 1_000_000L : 0;
            synchronized (readSelector) {
                while (true) {
                    int n = channel.read(buffer);
                    if (n != 0) {
                        return n;
                    }
                    long wait = 0;
                    if (deadline != 0) {
                        wait = (deadline - System.nanoTime()) / 1_000_000L;
                        if (wait <= 0) {
                            throw new SocketTimeoutException("Read timed out");
                        }
                    }
                    try {
                        readSelector.select(wait);
                        readSelector.selectedKeys().clear();
                    } catch (java.nio.channels.ClosedSelectorException e) {
                        throw new IOException("Socket closed");
                    }
                    if (!channel.isOpen()) {
                        throw new IOException("Socket closed");
                    }
                }
            }
        }
    }

    private final class Output extends OutputStream {
        @Override
        public void write(int b) throws IOException {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] b, int off, int len) throws IOException {
            ByteBuffer buffer = ByteBuffer.wrap(b, off, len);
            synchronized (writeSelector) {
                while (buffer.hasRemaining()) {
                    if (channel.write(buffer) == 0) {
                        try {
                            writeSelector.select();
                            writeSelector.selectedKeys().clear();
                        } catch (java.nio.channels.ClosedSelectorException e) {
                            throw new IOException("Socket closed");
                        }
                        if (!channel.isOpen()) {
                            throw new IOException("Socket closed");
                        }
                    }
                }
            }
        }
    }
}
