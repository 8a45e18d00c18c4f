package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Every entry refuses bad arguments before it listens, so the engine never sees readiness. */
class EntryArgumentsTest {
    static final String T = PhoneFixture.TOKEN;

    static Stream<Arguments> sessionTokens() {
        return Stream.of(
                Arguments.of((Object) new String[] {}),
                Arguments.of((Object) new String[] {"0123456789abcde"}),
                Arguments.of((Object) new String[] {"0123456789abcdef-0123"}),
                Arguments.of((Object) new String[] {"a".repeat(65)}),
                Arguments.of((Object) new String[] {T, "extra"}));
    }

    @ParameterizedTest
    @MethodSource("sessionTokens")
    void sessionServiceRefusesABadToken(String[] args) throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("AgentMain", args);
            assertEquals(2, agent.exitCode(10000));
            assertEquals("Halvero agent requires a valid session token.\n", agent.stderr());
        }
    }

    static Stream<Arguments> videoArguments() {
        return Stream.of(
                Arguments.of(new String[] {"1080", "2340", "8000000"}, null),
                Arguments.of(new String[] {"4097", "2340", "8000000", T}, "numeric argument out of range"),
                Arguments.of(new String[] {"1080", "0", "8000000", T}, "numeric argument out of range"),
                Arguments.of(new String[] {"1080", "2340", "0", T}, "numeric argument out of range"),
                Arguments.of(new String[] {"1080", "2340", "50000001", T}, "numeric argument out of range"),
                Arguments.of(new String[] {"wide", "2340", "8000000", T}, "java.lang.NumberFormatException"));
    }

    @ParameterizedTest
    @MethodSource("videoArguments")
    void videoAgentEndsWithoutReadinessOnBadArguments(String[] args, String fatal) throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("VideoStreamMain", args);
            assertEquals(0, agent.readAllStdout().length, "no readiness byte");
            assertEquals(0, agent.exitCode(10000));
            if (fatal != null) {
                phone.waitForLog(T + " fatal ", 1000);
                assertTrue(String.join("\n", phone.log()).contains(fatal));
            } else {
                assertTrue(phone.log().isEmpty());
            }
        }
    }

    static Stream<Arguments> controlArguments() {
        return Stream.of(
                Arguments.of(new String[] {T, "1500"}, "unexpected arguments after the token"),
                Arguments.of(new String[] {T, "--test-idle-exit-ms=1500", "x"}, "unexpected arguments after the token"),
                Arguments.of(new String[] {T, "--test-idle-exit-ms=0"}, "numeric argument out of range"),
                Arguments.of(new String[] {T, "--test-idle-exit-ms="}, "java.lang.NumberFormatException"));
    }

    @ParameterizedTest
    @MethodSource("controlArguments")
    void controlAgentTakesOnlyItsTestSwitchAfterTheToken(String[] args, String fatal) throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.start("ControlStreamMain", args);
            assertEquals(0, agent.readAllStdout().length, "no readiness byte");
            assertEquals(0, agent.exitCode(10000));
            phone.waitForLog(T + " fatal ", 1000);
            assertTrue(String.join("\n", phone.log()).contains(fatal));
        }
    }

    static Stream<Arguments> streamAgentsWithoutToken() {
        return Stream.of(
                Arguments.of("ControlStreamMain", "orvane_control_unknown", "unknown ready socket=orvane_control_unknown"),
                Arguments.of("AudioStreamMain", "orvane_audio_unknown", "unknown listening socket=orvane_audio_unknown"));
    }

    @ParameterizedTest
    @MethodSource("streamAgentsWithoutToken")
    void streamAgentsWithoutATokenUseUnknown(String entry, String socket, String line) throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady(entry);
            phone.waitForLog(line, 5000);
            phone.connect(socket).close();
        }
    }
}
