package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import org.junit.jupiter.api.Test;

class SessionServiceTest {
    static final String T = PhoneFixture.TOKEN;

    private static byte[] frame(int channel, int kind, long sequence) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        FrameCodec.write(out, new Frame(1, channel, kind, 0, sequence, new byte[0]));
        return out.toByteArray();
    }

    private static Frame readFrame(PhoneFixture.Connection c) throws IOException {
        byte[] header = c.read(16, 5000);
        if (header == null) {
            return null;
        }
        int length = ByteBuffer.wrap(header, 12, 4).getInt();
        byte[] payload = length == 0 ? new byte[0] : c.read(length, 5000);
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        all.writeBytes(header);
        all.writeBytes(payload);
        return FrameCodec.read(new ByteArrayInputStream(all.toByteArray()));
    }

    private static PhoneFixture.Connection connectWhenListening(PhoneFixture phone) throws Exception {
        for (int i = 0; i < 500; i++) {
            try {
                return phone.connect("halvero_" + T);
            } catch (IOException e) {
                Thread.sleep(20);
            }
        }
        throw new AssertionError("session socket never appeared");
    }

    @Test
    void helloHeartbeatFaultThenStop() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("manufacturer", "Acme").set("model", "Pocket 9").set("sdk", "34");
            PhoneFixture.Agent agent = phone.start("AgentMain", T);
            try (PhoneFixture.Connection c = connectWhenListening(phone)) {
                c.write(frame(1, 1, 0));
                Frame hello = readFrame(c);
                assertEquals(1, hello.channel);
                assertEquals(1, hello.kind);
                assertEquals(0, hello.flags);
                assertEquals(0, hello.sequence);
                assertArrayEquals(HelloPayload.encode(1, 34, "Acme Pocket 9"), hello.payload);

                c.write(frame(1, 7, 4294967295L));
                Frame beat = readFrame(c);
                assertEquals(7, beat.kind);
                assertEquals(4294967295L, beat.sequence);
                assertEquals(0, beat.payload.length);

                c.write(frame(1, 3, 41));
                Frame fault = readFrame(c);
                assertEquals(255, fault.kind);
                assertEquals(41, fault.sequence);

                c.write(frame(1, 8, 42));
                assertTrue(c.closedWithin(5000));
            }
            assertEquals(0, agent.exitCode(5000));
            assertFalse(Files.exists(phone.dir.resolve("sockets").resolve("halvero_" + T)));
        }
    }

    @Test
    void helloReportsNoEncoderOnAPhoneWithoutOne() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("codec.avc", "false");
            phone.start("AgentMain", T);
            try (PhoneFixture.Connection c = connectWhenListening(phone)) {
                c.write(frame(1, 1, 0));
                assertEquals(0, readFrame(c).payload[3]);
            }
        }
    }

    @Test
    void heartbeatBeforeHelloEndsWithStatusOne() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("AgentMain", T);
            try (PhoneFixture.Connection c = connectWhenListening(phone)) {
                c.write(frame(1, 7, 0));
                assertEquals(1, agent.exitCode(5000));
            }
            assertTrue(agent.stderr().startsWith("Halvero agent stopped: expected host hello\n"), agent.stderr());
        }
    }

    @Test
    void anotherChannelAfterHelloIsRefused() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("AgentMain", T);
            try (PhoneFixture.Connection c = connectWhenListening(phone)) {
                c.write(frame(1, 1, 0));
                readFrame(c);
                c.write(frame(2, 7, 1));
                assertEquals(1, agent.exitCode(5000));
            }
            assertTrue(agent.stderr().startsWith("Halvero agent stopped: streaming is not enabled in this build\n"));
        }
    }

    @Test
    void aBadMagicEndsTheService() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("AgentMain", T);
            try (PhoneFixture.Connection c = connectWhenListening(phone)) {
                c.write("XXXX000000000000".getBytes(StandardCharsets.US_ASCII));
                assertEquals(1, agent.exitCode(5000));
            }
            assertTrue(agent.stderr().startsWith("Halvero agent stopped: invalid Halvero frame magic\n"));
        }
    }
}
