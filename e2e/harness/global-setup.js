import { buildServer } from "../../service/src/app.js";
import { startXvfb } from "./xvfb.js";

// The test build of the interface talks to http://127.0.0.1:3000, so the substitute service
// must hold that port for the whole run.
export default async function setup({ provide }) {
  const xvfb = await startXvfb();
  const service = buildServer({ log: () => {} });
  await service.listen({ host: "127.0.0.1", port: 3000 });
  provide("display", xvfb.display);
  provide("serviceUrl", "http://127.0.0.1:3000");
  return async () => {
    await service.close();
    xvfb.stop();
  };
}
