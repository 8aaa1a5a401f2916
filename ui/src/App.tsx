// Placeholder for the screens module; the real frame and screens replace this file.
export default function App() {
  return <main id="main" className="main" />;
}
