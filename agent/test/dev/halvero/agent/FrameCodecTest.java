package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HexFormat;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class FrameCodecTest {
    private static byte[] header(String magic, int version, int channel, int kind, long sequence, long length) {
        ByteBuffer b = ByteBuffer.allocate(16);
        b.put(magic.getBytes(StandardCharsets.US_ASCII));
        b.put((byte) version).put((byte) channel).put((byte) kind).put((byte) 0);
        b.putInt((int) sequence).putInt((int) length);
        return b.array();
    }

    @Test
    void writesTheHeaderBytesThenThePayload() throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        FrameCodec.write(out, new Frame(1, 1, 7, 0, 0xFFFFFFFEL, new byte[] {9, 8}));
        assertEquals("484c5652" + "01" + "01" + "07" + "00" + "fffffffe" + "00000002" + "0908",
                HexFormat.of().formatHex(out.toByteArray()));
    }

    @Test
    void readsWhatItWritesIncludingUnnamedChannelsAndKinds() throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        FrameCodec.write(out, new Frame(1, 9, 200, 3, 4000000000L, "abc".getBytes(StandardCharsets.UTF_8)));
        Frame frame = FrameCodec.read(new ByteArrayInputStream(out.toByteArray()));
        assertEquals(9, frame.channel);
        assertEquals(200, frame.kind);
        assertEquals(3, frame.flags);
        assertEquals(4000000000L, frame.sequence);
        assertArrayEquals("abc".getBytes(StandardCharsets.UTF_8), frame.payload);
    }

    @Test
    void writeRefusesAnotherVersionAndAnOversizedPayload() {
        IOException version = assertThrows(IOException.class,
                () -> FrameCodec.write(new ByteArrayOutputStream(), new Frame(2, 1, 1, 0, 0, new byte[0])));
        assertEquals("unsupported protocol version", version.getMessage());
        IOException size = assertThrows(IOException.class, () -> FrameCodec.write(new ByteArrayOutputStream(),
                new Frame(1, 1, 1, 0, 0, new byte[FrameCodec.MAXIMUM_PAYLOAD + 1])));
        assertEquals("payload exceeds protocol limit", size.getMessage());
    }

    @Test
    void acceptsAPayloadOfExactlyTheLimit() throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        FrameCodec.write(out, new Frame(1, 1, 1, 0, 0, new byte[FrameCodec.MAXIMUM_PAYLOAD]));
        assertEquals(FrameCodec.MAXIMUM_PAYLOAD, FrameCodec.read(new ByteArrayInputStream(out.toByteArray())).payload.length);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "nothing at all,           '',                                      connection closed before frame header",
        "two magic bytes,          484c,                                    connection closed before frame header",
        "wrong magic,              484c5653010101000000000000000000,        invalid Halvero frame magic",
        "version 2,                484c5652020101000000000000000000,        unsupported protocol version",
        "length over the limit,    484c5652010101000000000001000001,        payload exceeds protocol limit",
    })
    void readRefusesBadHeaders(String name, String hex, String message) {
        byte[] bytes = HexFormat.of().parseHex(hex);
        IOException e = assertThrows(IOException.class, () -> FrameCodec.read(new ByteArrayInputStream(bytes)));
        assertEquals(message, e.getMessage());
    }

    @Test
    void endOfStreamInsideTheHeaderOrPayloadIsAnEndOfStreamFailure() {
        byte[] full = header("HLVR", 1, 1, 1, 0, 4);
        assertThrows(EOFException.class, () -> FrameCodec.read(new ByteArrayInputStream(Arrays.copyOf(full, 10))));
        byte[] shortPayload = Arrays.copyOf(full, 18);
        assertThrows(EOFException.class, () -> FrameCodec.read(new ByteArrayInputStream(shortPayload)));
    }

    @Test
    void helloPayloadLayout() throws IOException {
        byte[] hello = HelloPayload.encode(HelloPayload.CAPABILITY_H264_ENCODER, 34, "Acme Phone é");
        ByteBuffer b = ByteBuffer.wrap(hello);
        assertEquals(1, b.get());
        assertEquals(1, b.get());
        assertEquals(HelloPayload.ROLE_ANDROID_AGENT, b.get());
        assertEquals(1, b.get());
        assertEquals(34, b.getInt());
        int length = b.getShort() & 0xffff;
        assertEquals(13, length);
        assertEquals(10 + 13, hello.length);
        assertEquals("Acme Phone é", new String(hello, 10, length, StandardCharsets.UTF_8));
    }

    @Test
    void helloNameLimitCountsUtf8Bytes() throws IOException {
        assertEquals(10 + 1024, HelloPayload.encode(0, 33, "a".repeat(1024)).length);
        // 512 two-byte characters are 1,024 bytes; one more ASCII byte is too many.
        assertEquals(10 + 1024, HelloPayload.encode(0, 33, "é".repeat(512)).length);
        IOException e = assertThrows(IOException.class, () -> HelloPayload.encode(0, 33, "é".repeat(512) + "x"));
        assertEquals("device name is too long", e.getMessage());
    }
}
