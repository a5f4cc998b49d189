import com.orv.zunjava.Transport;
import com.orv.zunjava.Transports;
import java.util.Arrays;

/** Arrays through a peer that speaks the echo protocol (zunpeer --listen): one call each way per array. */
public final class BulkArrays {
    public static void main(String[] args) {
        int[] counts = new int[1000];
        double[] levels = new double[1000];
        for (int i = 0; i < counts.length; i++) {
            counts[i] = i * i;
            levels[i] = i / 8.0;
        }
        try (Transport t = Transports.openConnection("127.0.0.1", Integer.parseInt(args[0]))) {
            t.sendCall();
            t.sendString("i".repeat(counts.length) + "d".repeat(levels.length));  // the echo's signature
            t.sendInts(counts, 0, counts.length);    // the bytes of sendInt for each element
            t.sendReals(levels, 0, levels.length);
            byte kind = t.recvMessage();              // flushes first, then waits: 2, Return
            int[] countsBack = new int[counts.length];
            double[] levelsBack = new double[levels.length];
            t.recvInts(countsBack, 0, countsBack.length);
            t.recvReals(levelsBack, 0, levelsBack.length);
            boolean same = Arrays.equals(counts, countsBack) && Arrays.equals(levels, levelsBack);
            System.out.println("kind " + kind + ": " + counts.length + " ints and " + levels.length + " reals came back "
                    + (same ? "equal" : "different"));
            t.sendShutdown();  // zunpeer ends
            t.sendFlush();
        }
    }
}
