import { buildServer } from "./app.js";
import { isLoopbackAddress } from "./util.js";

const host = process.env.HOST || "127.0.0.1";
const port = process.env.PORT ? Number(process.env.PORT) : 3000;

let app;
try {
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new Error(`PORT is not a port number: ${process.env.PORT}`);
  }
  app = buildServer();
  await app.listen({ host, port });
} catch (err) {
  process.stderr.write(`cannot start: ${/** @type {Error} */ (err).message}\n`);
  process.exit(1);
}

const address = app.server.address();
const shownHost = host.includes(":") ? `[${host}]` : host;
const shownPort = typeof address === "object" && address ? address.port : port;
process.stdout.write(`Orvane test service on http://${shownHost}:${shownPort}\n`);
if (!isLoopbackAddress(host) && host !== "localhost") {
  process.stdout.write(`warning: HOST=${host} exposes accounts and uploads beyond this machine\n`);
}

let stopping = false;
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, async () => {
    if (stopping) return;
    stopping = true;
    await app.close();
    process.exit(0);
  });
}
