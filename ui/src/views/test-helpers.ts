import { act } from "@testing-library/preact";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Runs `change`, lets every awaiting continuation finish, then lets the views redraw. */
export async function settle(change: () => void = () => {}): Promise<void> {
  await act(async () => {
    change();
    await new Promise((done) => setTimeout(done, 0));
  });
}
